// The DEDUPLICATE page's bottom toolbar: AUTO SELECT, CREATE HARDLINK, the selection status and
// DELETE with the number of files it would move to the Trash.

export function createToolbarView(root, services) {
  const byId = (id) => root.querySelector(`#${id}`);
  const autoSelect = byId('duplicate-auto-select-btn');
  const hardlink = byId('duplicate-hardlink-btn');
  const remove = byId('duplicate-delete-btn');
  const status = byId('duplicate-selection-status');

  function setLabel(button, value) {
    const label = button?.querySelector('span');
    if (label) label.textContent = value;
  }

  function update({loading, hasGroups, selected}) {
    const count = selected.length;
    if (autoSelect) autoSelect.disabled = loading || !hasGroups;
    if (hardlink) hardlink.disabled = loading || !hasGroups;
    if (remove) {
      remove.disabled = loading || count === 0;
      setLabel(remove, count > 0 ? `DELETE ${count}` : 'DELETE');
    }
    if (status) {
      const bytes = selected.reduce((sum, {item, group}) => sum + (item.size || group.size), 0);
      status.textContent = count > 0 ? `${count} selected • ${services.formatBytes(bytes)}`
          : '0 selected';
    }
  }

  function focus(which) {
    const button = which === 'delete' ? remove : hardlink;
    if (button && !button.disabled) button.focus();
  }

  return {update, focus, autoSelect, hardlink, remove};
}
