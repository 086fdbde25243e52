// Node.js reference for bench_data: the same work as the C++ side, written plainly, timed in this process.
// Usage: node --expose-gc reference.mjs <research rows file> <node rows file>
// It answers one line of JSON per command read from stdin, each run starting on a collected heap:
//   research     JSON.parse of the research rows plus the mapping into records (reading rules as in C++)
//   research-gc  the same, then the text's tree and the records dropped and collected, inside the timing
//   nodes        JSON.parse of the node rows plus the mapping into node records
//   tree         the children index of the node records: grouping by parent id and sorting each group by
//                ord, then label by character codes
// Each answer is {"wall_ms", "cpu_ms", "count", "check"}; cpu_ms is the whole process (the garbage
// collector's helper threads included).
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const [researchFile, nodesFile] = process.argv.slice(2);
const researchText = readFileSync(researchFile, 'utf8');
const nodesText = readFileSync(nodesFile, 'utf8');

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

function kbNode(row) {
  const node = { id: requiredText(row, 'id') };
  requiredText(row, 'kb_id');
  node.parentId = optionalText(row, 'parent_id', null);
  node.type = requiredText(row, 'type');
  node.label = requiredText(row, 'label');
  node.scope = optionalText(row, 'scope', '');
  node.status = optionalText(row, 'status', 'approved');
  node.sections = isObject(row.sections) ? row.sections : {};
  node.ord = integer(row, 'ord');
  return node;
}

function childrenIndex(nodes) {
  const index = new Map();
  for (const node of nodes) {
    let children = index.get(node.parentId);
    if (!children) index.set(node.parentId, (children = []));
    children.push(node);
  }
  const siblingOrder = (a, b) => a.ord - b.ord || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
  for (const children of index.values()) children.sort(siblingOrder);
  return index;
}

const treeNodes = JSON.parse(nodesText).map(kbNode);

// Plan nodes and progress reports read, so the C++ side can check it read the same.
const researchCheck = (records) =>
  `${records.reduce((n, r) => n + r.plan.length, 0)}/${records.filter((r) => r.progress).length}`;
// The labels of the top level's first children and of the first node's children, in index order.
const treeCheck = (index) => {
  const labels = (key) => (index.get(key) || []).slice(0, 8).map((n) => n.label).join('|');
  return `${index.size}:${labels(null)}:${labels('node-0')}`;
};

const commands = {
  research() {
    const records = JSON.parse(researchText).map(research);
    return [records.length, researchCheck(records)];
  },
  'research-gc'() {
    let records = JSON.parse(researchText).map(research);
    const answer = [records.length, researchCheck(records)];
    records = null;
    global.gc();
    return answer;
  },
  nodes() {
    const records = JSON.parse(nodesText).map(kbNode);
    return [records.length, ''];
  },
  tree() {
    const index = childrenIndex(treeNodes);
    return [treeNodes.length, treeCheck(index)];
  },
};

function run(name) {
  global.gc();
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  const [count, check] = commands[name]();
  const wall = Number(process.hrtime.bigint() - start) / 1e6;
  const used = process.cpuUsage(cpuStart);
  return { wall_ms: wall, cpu_ms: (used.user + used.system) / 1e3, count, check };
}

console.log(JSON.stringify({ ready: true }));
const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  const name = line.trim();
  if (!commands[name]) {
    console.log(JSON.stringify({ error: `unknown command ${name}` }));
    return;
  }
  console.log(JSON.stringify(run(name)));
});
