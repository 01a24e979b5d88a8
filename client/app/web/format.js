// Numbers as people read them.

export function bytes(n) {
  if (typeof n !== 'number' || !isFinite(n)) return '-';
  if (n < 10240) return n + ' B';
  if (n < 10485760) return (n / 1024).toFixed(1) + ' KB';
  if (n < 10737418240) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1073741824).toFixed(1) + ' GB';
}

export function rate(bytesPerSecond) {
  const bits = bytesPerSecond * 8;
  if (bits < 1000) return Math.round(bits) + ' bit/s';
  if (bits < 1e6) return (bits / 1e3).toFixed(1) + ' kbit/s';
  if (bits < 1e9) return (bits / 1e6).toFixed(1) + ' Mbit/s';
  return (bits / 1e9).toFixed(2) + ' Gbit/s';
}

export function duration(s) {
  if (typeof s !== 'number' || s < 0) return '-';
  if (s < 120) return s + ' s';
  if (s < 7200) return Math.floor(s / 60) + ' min';
  if (s < 172800) return Math.floor(s / 3600) + ' h ' + String(Math.floor(s / 60) % 60).padStart(2, '0') + ' min';
  return Math.floor(s / 86400) + ' d ' + (Math.floor(s / 3600) % 24) + ' h';
}

export function when(unixSeconds) {
  if (!unixSeconds) return 'never';
  return new Date(unixSeconds * 1000).toLocaleString();
}

// The path of a session in words: "direct" (a link with a pre-shared key), "p2p" (punched),
// "relay" (the platform's UDP relay), "ws relay" (its relay over WebSocket).
const PATHS = {
  direct: 'direct',
  p2p: 'direct (hole punched)',
  relay: 'UDP relay',
  'relay (binding)': 'UDP relay (binding)',
  'ws relay': 'WebSocket relay',
  none: 'no path yet',
};

export function pathName(path) {
  if (path === null || path === undefined) return 'no session';
  return PATHS[path] || String(path);
}
