// Reads the browser host's event stream as the pages' EventSource does and prints, as one JSON
// array, the analyzer_search_result payloads of one search up to and including its final event.
// Usage: node search_events.mjs <port> <token> <requestId> [timeoutMs]
const [port, token, requestId, timeoutMs = '10000'] = process.argv.slice(2);
const wanted = Number(requestId);

const controller = new AbortController();
const timer = setTimeout(() => controller.abort(), Number(timeoutMs));
const response = await fetch(`http://127.0.0.1:${port}/ipc/events`, {
  headers: { 'x-kel-token': token, accept: 'text/event-stream' },
  signal: controller.signal,
});
if (!response.ok) {
  console.error(`event stream: HTTP ${response.status}`);
  process.exit(1);
}
process.stdout.write('ready\n');

const payloads = [];
const decoder = new TextDecoder();
let pending = '';
try {
  for await (const chunk of response.body) {
    pending += decoder.decode(chunk, { stream: true });
    // Events end with a blank line; a data line may arrive split across chunks.
    let end;
    while ((end = pending.indexOf('\n\n')) >= 0) {
      const block = pending.slice(0, end);
      pending = pending.slice(end + 2);
      const data = block.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5)).join('\n');
      if (!data) continue;
      const message = JSON.parse(data);
      if (message.event !== 'analyzer_search_result' || message.payload.requestId !== wanted) continue;
      payloads.push(message.payload);
      if (message.payload.done) {
        clearTimeout(timer);
        process.stdout.write(JSON.stringify(payloads) + '\n');
        process.exit(0);
      }
    }
  }
} catch (error) {
  if (error.name !== 'AbortError') throw error;
}
console.error(`no final event for request ${wanted}; got ${JSON.stringify(payloads)}`);
process.exit(1);
