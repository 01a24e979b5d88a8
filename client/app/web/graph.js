// A small live graph of a session's throughput: the rates of the last samples, sent and
// received, as two lines in an SVG drawn with DOM calls.
const SVG = 'http://www.w3.org/2000/svg';
const W = 120, H = 32;
export const SAMPLES = 40;

export function makeGraph() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  svg.setAttribute('class', 'graph');
  svg.setAttribute('role', 'img');
  const title = document.createElementNS(SVG, 'title');
  const frame = document.createElementNS(SVG, 'rect');
  frame.setAttribute('class', 'frame');
  frame.setAttribute('width', W);
  frame.setAttribute('height', H);
  frame.setAttribute('rx', 3);
  svg.append(title, frame);
  for (const cls of ['tx', 'rx']) {
    const line = document.createElementNS(SVG, 'polyline');
    line.setAttribute('class', cls);
    line.setAttribute('fill', 'none');
    svg.append(line);
  }
  return svg;
}

// samples: [{tx, rx}] in bytes per second, oldest first; label: the text that screen readers
// and the tooltip give.
export function drawGraph(svg, samples, label) {
  const peak = Math.max(1, ...samples.map((s) => Math.max(s.tx, s.rx)));
  const step = W / (SAMPLES - 1);
  const x0 = W - step * (samples.length - 1);
  const points = (key) =>
    samples.map((s, i) => `${(x0 + i * step).toFixed(1)},${(H - 1 - (s[key] / peak) * (H - 2)).toFixed(1)}`).join(' ');
  const [title, , tx, rx] = svg.children;
  tx.setAttribute('points', points('tx'));
  rx.setAttribute('points', points('rx'));
  title.textContent = label;
  svg.setAttribute('aria-label', label);
}
