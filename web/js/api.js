// Every request of the page: JSON GET and POST, raw POST of a file's text, downloads, the event
// stream and reading a local file. A failed request throws an Error whose message is the
// reply's "error" text when it has one, else the HTTP status code and status text.

async function failure(res) {
  let msg = null;
  try {
    const j = await res.json();
    if (j !== null && typeof j === 'object' && typeof j.error === 'string') msg = j.error;
  } catch {
    // not JSON: the status line says it
  }
  return new Error(msg ?? `${res.status} ${res.statusText}`.trim());
}

async function send(path, init) {
  const res = await fetch(path, init);
  if (!res.ok) throw await failure(res);
  return res;
}

export async function getJSON(path) {
  const res = await send(path, { cache: 'no-store' });
  return res.json();
}

export async function postJSON(path, body = {}) {
  return postRaw(path, JSON.stringify(body));
}

// POSTs text that already is JSON (an uploaded file, or one wrapped in a JSON object).
export async function postRaw(path, text) {
  const res = await send(path, {
    method: 'POST',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json' },
    body: text,
  });
  const body = await res.text();
  return body === '' ? null : JSON.parse(body);
}

// The file name of a Content-Disposition header ("attachment; filename=\"x\"").
export function dispositionName(header) {
  if (!header) return null;
  const m = /filename="([^"]*)"/.exec(header) ?? /filename=([^;]+)/.exec(header);
  return m ? m[1].trim() : null;
}

// Fetches path and lets the browser save it under the name the server's header gives.
export async function download(path, fallbackName = 'download') {
  const res = await send(path, { cache: 'no-store' });
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = dispositionName(res.headers.get('Content-Disposition')) ?? fallbackName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Opens /api/stream once; the browser reconnects by itself. handlers: open(), closed(),
// frame(msg, rawText), stats(msg, rawText).
export function openStream(handlers) {
  const es = new EventSource('/api/stream');
  es.addEventListener('open', () => handlers.open());
  es.addEventListener('error', () => handlers.closed());
  es.addEventListener('frame', (ev) => handlers.frame(JSON.parse(ev.data), ev.data));
  es.addEventListener('stats', (ev) => handlers.stats(JSON.parse(ev.data), ev.data));
  return es;
}

export function readFileText(file) {
  return file.text();
}

export const api = { getJSON, postJSON, postRaw, download, openStream, readFileText };
