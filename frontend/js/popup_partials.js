// Popup fragments of the main page (popups/*.html), loaded into their placeholders once, on
// demand. Fragments are the program's own files; they are parsed as templates, never run.
const PARTIALS = {
  'destination-picker-modal': 'popups/destination-picker.html',
};

export async function loadPopupPartial(id) {
  const placeholder = document.getElementById(id);
  if (placeholder?.dataset.popupLoaded === 'true') return placeholder;
  const path = PARTIALS[id];
  if (!path) return null;
  try {
    const response = await fetch(new URL(`../${path}`, import.meta.url));
    if (!response.ok) return null;
    const template = document.createElement('template');
    template.innerHTML = (await response.text()).trim();
    const element = template.content.getElementById(id) ?? template.content.firstElementChild;
    if (!element || !placeholder) return null;
    if (element.id === id) {
      const classes = element.getAttribute('class');
      if (classes) placeholder.setAttribute('class', classes);
      placeholder.replaceChildren(...element.childNodes);
    } else {
      placeholder.appendChild(element);
    }
    placeholder.dataset.popupLoaded = 'true';
    return placeholder;
  } catch (error) {
    console.warn(`[PopupManager] Failed to load popup partial ${path}:`, error);
    return null;
  }
}
