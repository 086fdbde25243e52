// Reference for the research-row benchmark: JSON.parse of the same file plus the same mapping into
// records, with the same reading rules. Prints the median times in milliseconds as JSON.
import { readFileSync } from 'node:fs';

const [file, runsText] = process.argv.slice(2);
const runs = Number(runsText || 9);
const text = readFileSync(file, 'utf8');

const fail = (column) => { throw new TypeError(`column "${column}": wrong type`); };
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const requiredText = (o, k, p = '') => (typeof o[k] === 'string' ? o[k] : fail(p + k));
const optionalText = (o, k, d, p = '') => {
  const v = o[k];
  if (v === undefined || v === null) return d;
  return typeof v === 'string' ? v : fail(p + k);
};
const integer = (o, k) => {
  const v = o[k];
  if (v === undefined || v === null) return 0;
  return typeof v === 'number' ? Math.trunc(v) : fail(k);
};
const timestamp = (v) => {
  if (typeof v !== 'string') return null;
  const d = new Date(v);
  return isNaN(d.getTime()) ? null : d;
};
const textForm = (v) => (typeof v === 'string' ? v : JSON.stringify(v ?? null));

function planNode(o, i) {
  const p = `plan.nodes[${i}].`;
  if (!isObject(o)) o = {};
  const node = {
    key: textForm(o.key),
    label: requiredText(o, 'label', p),
    parent: o.parent === undefined || o.parent === null ? null : textForm(o.parent),
    type: optionalText(o, 'type', 'class', p),
    headings: [],
  };
  optionalText(o, 'scope', null, p);
  const h = o.headings;
  if (h !== undefined && h !== null) {
    if (!Array.isArray(h)) fail(p + 'headings');
    node.headings = h.map(textForm);
  }
  return node;
}

function progress(o) {
  return {
    step: optionalText(o, 'step', ''),
    text: optionalText(o, 'text', ''),
    done: integer(o, 'done'),
    total: integer(o, 'total'),
    etaAt: timestamp(o.eta_at),
    updatedAt: timestamp(o.updated_at),
  };
}

function research(row) {
  let plan = [];
  if (isObject(row.plan)) {
    const nodes = row.plan.nodes;
    if (Array.isArray(nodes)) plan = nodes.map(planNode);
    else if (nodes !== undefined && nodes !== null) fail('plan.nodes');
  }
  const r = { plan };
  r.id = requiredText(row, 'id');
  requiredText(row, 'kb_id');
  r.topic = requiredText(row, 'topic');
  r.mode = optionalText(row, 'mode', 'zero');
  r.status = requiredText(row, 'status');
  r.reason = optionalText(row, 'reason', null);
  timestamp(row.created_at);
  r.runner = optionalText(row, 'runner', 'cloud');
  if (isObject(row.progress)) {
    try { r.progress = progress(row.progress); } catch { r.progress = null; }
  } else r.progress = null;
  r.updatedAt = timestamp(row.updated_at);
  return r;
}

// Wall time, and CPU time of the whole process (the parse plus the garbage collector's helper threads).
const wall = [];
const cpu = [];
let count = 0;
for (let i = 0; i < runs; i++) {
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  const records = JSON.parse(text).map(research);
  wall.push(Number(process.hrtime.bigint() - start) / 1e6);
  const used = process.cpuUsage(cpuStart);
  cpu.push((used.user + used.system) / 1e3);
  count = records.length;
}
const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
console.log(JSON.stringify({ median_ms: median(wall), median_cpu_ms: median(cpu), rows: count }));
