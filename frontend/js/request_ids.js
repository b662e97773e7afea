// Ids of requests whose answers stream back as events (searches, background index passes). Each
// page numbers within a range of its own (the id's upper bits), so the ids of two tabs or windows
// never meet: the host sends a streamed answer only to the page that asked, and a later request
// of one page supersedes only that page's earlier ones. Ids stay below 2^53 (exact in JSON).
const RANGE_SIZE = 2 ** 32;
const RANGE_BITS = 20;

function randomRange() {
  const value = new Uint32Array(1);
  globalThis.crypto.getRandomValues(value);
  return (value[0] % (2 ** RANGE_BITS - 1)) + 1;
}

export const REQUEST_ID_BASE = randomRange() * RANGE_SIZE;
