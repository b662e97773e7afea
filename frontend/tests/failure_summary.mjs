// A test reporter that repeats, after the whole run, each failed test with its file and the first
// lines of its error. A long run's log is often seen only by its start and end; the failures then
// still show there.
const MAX_LINES = 12;

function errorLines(error) {
  const inner = error?.cause ?? error;
  const text = inner?.stack ?? inner?.message ?? String(inner);
  return String(text).split('\n').slice(0, MAX_LINES);
}

export default async function* failureSummary(source) {
  const failures = [];
  for await (const event of source) {
    if (event.type !== 'test:fail') continue;
    const {name, file, details} = event.data;
    // A suite fails with its tests; the tests themselves say why.
    if (details?.type === 'suite') continue;
    failures.push({name, file, lines: errorLines(details?.error)});
  }
  if (failures.length === 0) return;
  yield `\n# ${failures.length} page test(s) failed:\n`;
  for (const {name, file, lines} of failures) {
    yield `# ${file ? file.split('/').pop() : '?'}: ${name}\n`;
    for (const line of lines) yield `#     ${line}\n`;
  }
}
