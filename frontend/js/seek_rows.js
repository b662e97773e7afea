// SEEK's rows: a folder's Source and Destination listings merged by name, their order, the size
// and percent texts, and the full path of an item on one side. Pure but for the state they read.
import {analyzer, SIDES} from './seek_state.js';

const NAME_COLLATOR = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

export function sideExists(row, side) {
  return side === 'source' ? Boolean(row?.source_exists) : Boolean(row?.destination_exists);
}

export function sizeKnown(row, side) {
  const flag = row?.[`${side}_size_known`];
  if (typeof flag === 'boolean') return flag;
  return row?.item_type !== 'DIR';
}

export function sizeText(row, side) {
  return sizeKnown(row, side) ? analyzer.services.formatBytes(row?.[`${side}_size`] ?? 0) : '…';
}

export function percentText(row, side) {
  const value = Number(row?.[`${side}_percent`] ?? 0);
  return `${(Number.isFinite(value) ? value : 0).toFixed(1)}%`;
}

function absentSide(row, side) {
  return {...row, [`${side}_exists`]: false, [`${side}_size`]: 0, [`${side}_size_known`]: false,
          [`${side}_modified_minute`]: 0, [`${side}_percent`]: 0};
}

export function mergeSides(sourceRows, destinationRows) {
  const src = Array.isArray(sourceRows) ? sourceRows : [];
  const dst = Array.isArray(destinationRows) ? destinationRows : [];
  if (src.length === 0 && dst.length === 0) return [];
  if (dst.length === 0) return src.map((row) => absentSide(row, 'destination'));
  if (src.length === 0) return dst.map((row) => absentSide(row, 'source'));
  const byName = new Map(dst.map((row) => [row.name, row]));
  const merged = [];
  const seen = new Set();
  for (const row of src) {
    seen.add(row.name);
    const other = byName.get(row.name);
    if (!other) {
      merged.push(absentSide(row, 'destination'));
      continue;
    }
    const both = {...row, source_exists: true, destination_exists: true,
                  item_type: row.item_type || 'FILE'};
    for (const key of ['size', 'size_known', 'modified_minute', 'percent']) {
      both[`destination_${key}`] = other[`destination_${key}`];
    }
    const bothKnown = sizeKnown(both, 'source') && sizeKnown(both, 'destination');
    if (both.item_type === 'DIR' && !bothKnown) both.status = 'FOLDER';
    else if (Number(both.source_size ?? 0) !== Number(both.destination_size ?? 0) ||
             Number(both.source_modified_minute ?? 0) !== Number(both.destination_modified_minute ?? 0)) {
      both.status = 'CHANGED';
    } else both.status = 'MATCH';
    merged.push(both);
  }
  for (const row of dst) {
    if (!seen.has(row.name)) merged.push(absentSide(row, 'source'));
  }
  return merged;
}

function rowSortSize(row) {
  const source = Number(row.source_size);
  return source > 0 ? source : Number(row.destination_size) || 0;
}

export function sortRows(rows, column = analyzer.sortColumn, ascending = analyzer.sortAscending) {
  const byName = (a, b) => NAME_COLLATOR.compare(String(a.name), String(b.name));
  if (column === 'size' || column === 'percent') {
    rows.sort((a, b) => {
      const order = rowSortSize(a) - rowSortSize(b) || byName(a, b);
      return ascending ? order : -order;
    });
  } else {
    rows.sort((a, b) => {
      const folders = (b.item_type === 'DIR') - (a.item_type === 'DIR');
      if (folders !== 0) return folders;
      return ascending ? byName(a, b) : -byName(a, b);
    });
  }
  return rows;
}

export function allSizesKnown(rows) {
  return rows.every((row) => SIDES.every((side) => !sideExists(row, side) || sizeKnown(row, side)));
}

export const BACK_ROW = {name: '..', item_type: 'DIR', status: 'BACK', source_exists: true, destination_exists: true,
                  source_size: 0, destination_size: 0, source_percent: 0, destination_percent: 0};

export function rowAt(index) {
  return index === -1 ? BACK_ROW : analyzer.rows[index];
}

export function presentOn(index, side) {
  const row = analyzer.rows[index];
  return index >= 0 && Boolean(row) && sideExists(row, side);
}

// ---------- paths ----------

export function fullPath(side, folder, name) {
  const root = String((side === 'source' ? analyzer.sourcePath : analyzer.destinationPath) ?? '');
  const joined = [root, folder, name]
      .map((part) => String(part ?? '').replace(/\/+$/, ''))
      .filter((part) => part !== '')
      .join('/');
  return root.startsWith('/') && !joined.startsWith('/') ? `/${joined}` : joined;
}

// Every segment percent-encoded: "?", "#" and "%" in names never end or bend the path.
export function fileUri(path) {
  return `file://${String(path).split('/').map((segment) => encodeURIComponent(segment)).join('/')}`;
}
