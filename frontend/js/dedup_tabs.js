// The DEDUPLICATE page's four category tabs with the number of files found in each. The buttons
// are made once and only their texts change, so a stream of found groups costs no rebuild.

export function createTabsView(container, onSelect) {
  const tabs = new Map();  // category id -> {button, label, count}

  container.addEventListener('click', (event) => {
    const button = event.target.closest('.duplicate-tab');
    if (button && container.contains(button)) onSelect(button.dataset.category);
  });

  function render(categories, activeId) {
    for (const category of categories) {
      let tab = tabs.get(category.id);
      if (!tab) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'duplicate-tab';
        button.setAttribute('role', 'tab');
        button.dataset.category = category.id;
        const label = document.createElement('span');
        label.className = 'duplicate-tab-label';
        const count = document.createElement('b');
        count.className = 'duplicate-tab-count';
        button.append(label, ' ', count);
        container.appendChild(button);
        tab = {button, label, count};
        tabs.set(category.id, tab);
      }
      const files = category.groups.reduce((sum, g) => sum + g.items.length, 0);
      if (tab.label.textContent !== category.label) tab.label.textContent = category.label;
      if (tab.count.textContent !== String(files)) tab.count.textContent = String(files);
      const active = category.id === activeId;
      tab.button.classList.toggle('is-active', active);
      tab.button.setAttribute('aria-selected', active ? 'true' : 'false');
    }
  }

  return {render};
}
