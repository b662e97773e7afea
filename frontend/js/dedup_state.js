// The DEDUPLICATE page's data: the scan answer in one normal form whatever key style it came in,
// the totals, the task label, the selection and the path shortening of the rows. No markup here.

export const CATEGORIES = [
  {id: 'document', label: 'Document'},
  {id: 'image', label: 'Image'},
  {id: 'multimedia', label: 'Multimedia'},
  {id: 'others', label: 'Others'},
];

const PATH_CELL_LIMIT = 74;

const text = (value) => (typeof value === 'string' ? value : '');
const number = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
};
const pick = (record, ...keys) => {
  for (const key of keys) {
    if (record && record[key] !== undefined && record[key] !== null) return record[key];
  }
  return undefined;
};

export function emptyResponse() {
  return {
    task_index: 0,
    source_root: '',
    total_files_scanned: 0,
    total_duplicate_groups: 0,
    total_duplicate_files: 0,
    total_wasted_bytes: 0,
    categories: CATEGORIES.map(({id, label}) => ({id, label, groups: []})),
  };
}

export function normalizeItem(raw, index, groupSize) {
  const item = {...(raw && typeof raw === 'object' ? raw : {})};
  item.path = text(raw?.path);
  item.id = text(raw?.id) || item.path;
  item.name = text(raw?.name);
  item.rel_path = text(pick(raw, 'rel_path', 'relPath')) || item.name;
  item.modified_label = text(pick(raw, 'modified_label', 'modifiedLabel'));
  const size = pick(raw, 'size');
  item.size = size === undefined ? groupSize : number(size);
  const keeper = pick(raw, 'is_keeper', 'isKeeper');
  item.is_keeper = keeper === undefined ? index === 0 : Boolean(keeper);
  return item;
}

export function normalizeGroup(raw) {
  const id = text(raw?.id) || text(raw?.fingerprint);
  const size = number(raw?.size);
  const items = Array.isArray(raw?.items) ? raw.items : [];
  return {
    id,
    fingerprint: text(raw?.fingerprint) || id,
    size,
    wasted_bytes: number(pick(raw, 'wasted_bytes', 'wastedBytes')),
    items: items.map((item, index) => normalizeItem(item, index, size)),
  };
}

// The scan's answer: the four categories in their fixed order, others dropped.
export function normalizeResponse(raw, fallbackTaskIndex) {
  const response = emptyResponse();
  const received = Array.isArray(raw?.categories) ? raw.categories : [];
  response.categories = CATEGORIES.map(({id, label}) => {
    const match = received.find((c) => text(c?.id).toLowerCase() === id);
    return {
      id,
      label: text(match?.label) || label,
      groups: Array.isArray(match?.groups) ? match.groups.map(normalizeGroup) : [],
    };
  });
  for (const key of ['total_files_scanned', 'total_duplicate_groups', 'total_duplicate_files',
    'total_wasted_bytes']) {
    response[key] = number(pick(raw, key, camel(key)));
  }
  const taskIndex = pick(raw, 'task_index', 'taskIndex');
  response.task_index = taskIndex === undefined ? fallbackTaskIndex : number(taskIndex);
  response.source_root = text(pick(raw, 'source_root', 'sourceRoot'));
  return response;
}

export function camel(key) {
  return key.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
}

export function allGroups(response) {
  return response.categories.flatMap((c) => c.groups);
}

export function recomputeTotals(response) {
  const groups = allGroups(response);
  response.total_duplicate_groups = groups.length;
  response.total_duplicate_files = groups.reduce((sum, g) => sum + g.items.length, 0);
  response.total_wasted_bytes = groups.reduce((sum, g) => {
    const wasted = number(g.wasted_bytes);
    return sum + (wasted !== 0 ? wasted : g.size * Math.max(0, g.items.length - 1));
  }, 0);
}

export function normalizeSide(side) {
  return String(side ?? '').toLowerCase() === 'destination' ? 'destination' : 'source';
}

// "SRC: Photos", or "SRC 2" when the side has no root.
export function taskLabel(t, side, root, taskIndex) {
  const sideText = t(side === 'destination' ? 'duplicateDestinationSide' : 'duplicateSourceSide');
  const value = text(root);
  if (value === '') return `${sideText} ${taskIndex + 1}`;
  const parts = value.replace(/[\\/]+$/, '').split(/[\\/]+/).filter((p) => p !== '');
  return `${sideText}: ${parts.length ? parts[parts.length - 1] : value}`;
}

export function shortenPath(value) {
  if (value.length <= PATH_CELL_LIMIT) return value;
  return `${value.slice(0, 31)}...${value.slice(-40)}`;
}

// The first item of a group is its keeper whatever the answer says.
export function selectedItems(response, selectedIds) {
  const items = [];
  if (selectedIds.size === 0) return items;
  for (const group of allGroups(response)) {
    group.items.forEach((item, index) => {
      if (index > 0 && selectedIds.has(item.id)) items.push({item, group});
    });
  }
  return items;
}

// Drops `paths` from every group and every group left with fewer than two items.
export function removePaths(response, paths) {
  const gone = new Set(paths);
  for (const category of response.categories) {
    category.groups = category.groups
        .map((g) => ({...g, items: g.items.filter((item) => !gone.has(item.path))}))
        .filter((g) => g.items.length > 1);
  }
  recomputeTotals(response);
}
