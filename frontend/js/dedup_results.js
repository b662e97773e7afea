// The DEDUPLICATE page's result list: one section per group of the active tab, one row per file.
// While a scan streams groups in, sections are only appended (never rebuilt), so a tree with tens
// of thousands of groups stays responsive; the list is rebuilt only when the tab changes or the
// groups were edited. Every outside text goes in through textContent.

import {shortenPath} from './dedup_state.js';

function element(tag, className, textValue) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textValue !== undefined) node.textContent = textValue;
  return node;
}

export function createResultsView(container, services) {
  const {t} = services;
  let shownCategory = null;
  let sections = new Map();  // group id -> its section
  let notice = null;
  let inline = null;

  function buildRow(item, group, isKeeper, selected) {
    const row = element('div', isKeeper ? 'duplicate-row is-keeper' : 'duplicate-row');
    row.dataset.itemId = item.id;
    const check = element('input', 'duplicate-check');
    check.type = 'checkbox';
    check.value = item.id;
    check.checked = !isKeeper && selected;
    if (isKeeper) {
      check.disabled = true;
      check.setAttribute('aria-label', 'Keeper file');
      check.title = 'Keeper file';
    }
    const name = element('span', 'duplicate-name', item.name);
    name.title = item.name;
    const fullPath = item.path || item.rel_path;
    const path = element('span', 'duplicate-path-cell', shortenPath(fullPath));
    path.title = fullPath;
    const size = element('span', 'duplicate-size',
        services.formatBytes(item.size || group.size));
    const date = element('span', 'duplicate-date',
        item.modified_label || services.formatModifiedMinute(item.modified));
    const remove = element('button', 'duplicate-row-delete');
    remove.type = 'button';
    remove.setAttribute('aria-label', 'Delete duplicate');
    remove.title = 'Delete duplicate';
    remove.disabled = isKeeper;
    remove.appendChild(element('i', 'fa-solid fa-trash'));
    row.append(check, name, path, size, date, remove);
    return row;
  }

  function buildSection(group, selectedIds) {
    const section = element('section', 'duplicate-group');
    section.dataset.groupId = group.id;
    group.items.forEach((item, index) => {
      section.appendChild(buildRow(item, group, index === 0, selectedIds.has(item.id)));
    });
    return section;
  }

  function showNotice(message) {
    sections = new Map();
    inline = null;
    notice = element('div', 'analyzer-search-empty duplicate-empty', message);
    container.replaceChildren(notice);
  }

  // Shows `category`; `rebuild` when its groups were edited rather than appended to.
  function render({category, loading, selectedIds, rebuild = false}) {
    const groups = category.groups;
    if (groups.length === 0) {
      shownCategory = category.id;
      showNotice(t(loading ? 'scanningDuplicates' : 'noDuplicatesInTab'));
      return;
    }
    if (rebuild || shownCategory !== category.id || notice) {
      container.replaceChildren();
      sections = new Map();
      notice = null;
      inline = null;
      shownCategory = category.id;
    }
    if (loading && !inline) {
      inline = element('div', 'duplicate-scan-inline', t('scanningMore'));
      container.prepend(inline);
    } else if (!loading && inline) {
      inline.remove();
      inline = null;
    }
    const fragment = document.createDocumentFragment();
    // Groups only ever arrive at the end: start after the ones already shown.
    for (let i = Math.min(sections.size, groups.length); i < groups.length; i += 1) {
      const group = groups[i];
      if (sections.has(group.id)) continue;
      const section = buildSection(group, selectedIds);
      sections.set(group.id, section);
      fragment.appendChild(section);
    }
    if (fragment.childNodes.length) container.appendChild(fragment);
  }

  // Brings the shown check boxes in line with the selection.
  function syncSelection(selectedIds) {
    for (const check of container.querySelectorAll('.duplicate-check')) {
      if (!check.disabled) check.checked = selectedIds.has(check.value);
    }
  }

  function showError(message) {
    shownCategory = null;
    showNotice(message);
  }

  function forget() {
    shownCategory = null;
    sections = new Map();
    notice = null;
    inline = null;
  }

  return {render, syncSelection, showError, forget};
}
