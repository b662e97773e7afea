// Showing a thumbnail: in a panel card's preview (a data URL first, the cache file as fallback) or
// as a tile's only image, registered with the memory budget once it has loaded.
import {isDataUrl} from './thumbnail_rules.js';
import {ownerOf} from './seek_thumbnail_state.js';
import {forgetDecoded, noteDecodedImage} from './seek_thumbnail_memory.js';

export function isCard(element) {
  return element.classList?.contains('analyzer-item-card');
}

export function showThumbnail(element, path, source, preview = null) {
  if (!element?.isConnected) return;
  if (isCard(element)) showInCard(element, source, preview);
  else showInTile(element, path, source);
}

function newImage(alt) {
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.draggable = false;
  img.alt = alt;
  return img;
}

function showInTile(tile, path, source) {
  if (!tile.isConnected || tile.dataset.thumbPath !== path) return;
  const img = newImage(tile.title || tile.getAttribute('aria-label') || '');
  let fellBack = false;
  img.onload = () => {
    img.classList.add('loaded');
    tile.classList.add('has-loaded-image');
    tile.classList.toggle('landscape', img.naturalWidth > 1.18 * img.naturalHeight);
    tile.classList.toggle('portrait', img.naturalHeight > 1.18 * img.naturalWidth);
    noteDecodedImage(img, ownerOf(tile));
  };
  img.onerror = () => {
    if (fellBack || !source.fallback) return;
    fellBack = true;
    img.src = source.fallback;
  };
  img.src = source.src;
  tile.replaceChildren(img);
}

function showInCard(card, source, preview) {
  const holder = preview ?? card.querySelector('.analyzer-thumb-preview');
  if (!holder) return;
  let img = holder.querySelector('img');
  if (!img) {
    img = newImage(card.title || '');
    img.className = 'analyzer-thumb-img';
    holder.appendChild(img);
  }
  // A data URL needs no request: it goes first.
  const [first, second] = isDataUrl(source.fallback) ? [source.fallback, source.src] : [source.src, source.fallback];
  let failures = 0;
  img.onload = () => {
    img.classList.add('loaded');
    holder.classList.add('has-image');
    noteDecodedImage(img, 'seek');
  };
  img.onerror = () => {
    failures += 1;
    if (failures === 1 && second) {
      img.src = second;
      return;
    }
    forgetDecoded(img);
    img.remove();
    holder.classList.remove('has-image');
  };
  if (img.getAttribute('src') !== first) img.src = first;
}
