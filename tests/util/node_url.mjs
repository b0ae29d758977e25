// Reads a JSON array of URL texts on standard input and writes, for each,
// what Node's URL parser makes of it, in the shape the URL test compares.
import { readFileSync } from 'node:fs';

const detailed = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:']);
const inputs = JSON.parse(readFileSync(0, 'utf8'));
const results = inputs.map((text) => {
  let u;
  try {
    u = new URL(text);
  } catch {
    return { ok: false };
  }
  const r = { ok: true, scheme: u.protocol.slice(0, -1) };
  if (!detailed.has(u.protocol)) return r;
  r.usernameEmpty = u.username === '';
  r.passwordEmpty = u.password === '';
  u.username = '';
  u.password = '';
  r.href = u.href;
  r.host = u.hostname;
  r.port = u.port;
  return r;
});
process.stdout.write(JSON.stringify(results));
