// SEEK's search hits as data: one shape for the analyzer's answers, streamed events and the
// finder's pages, and the key that tells two hits apart.

const field = (hit, snake, camel) => hit?.[snake] ?? hit?.[camel];

// Hits are told apart by their exact relative path: "Report.pdf" and "report.pdf" are two files.
export function searchHitKey(hit) {
  const relPath = field(hit, 'rel_path', 'relPath');
  const shown = relPath ? String(relPath) : String(hit?.name ?? '');
  // Two names shown alike (one not valid UTF-8) stay two hits: their exact bytes tell them apart.
  if (shown.includes('\ufffd') && typeof hit?.name_key === 'string') {
    return `${shown}\u0000${hit.parent_key ?? ''}\u0000${hit.name_key}`;
  }
  return shown;
}

export function normalizeHit(hit) {
  return {
    ...hit,
    name: String(hit?.name ?? ''),
    rel_path: field(hit, 'rel_path', 'relPath') ?? '',
    parent_rel_path: field(hit, 'parent_rel_path', 'parentRelPath') ?? '',
    item_type: field(hit, 'item_type', 'itemType') ?? 'FILE',
    source_exists: Boolean(field(hit, 'source_exists', 'sourceExists')),
    destination_exists: Boolean(field(hit, 'destination_exists', 'destinationExists')),
    source_path: field(hit, 'source_path', 'sourcePath') ?? '',
    destination_path: field(hit, 'destination_path', 'destinationPath') ?? '',
    modified_minute: Number(field(hit, 'modified_minute', 'modifiedMinute') ?? 0) || 0,
    search_score: Number(field(hit, 'search_score', 'searchScore') ?? 0) || 0,
    direct_child: Boolean(field(hit, 'direct_child', 'directChild')),
  };
}
