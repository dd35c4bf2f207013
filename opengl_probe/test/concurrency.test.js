'use strict';
// Many calls in one process, from one thread and from several at once, under an Xvfb that
// resets whenever its last client leaves: every call must return the version GLFW reports.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { after, before, test } = require('node:test');
const { builtFiles, startXvfb, childEnv, glfwVersionReport } = require('./support');

const files = builtFiles();

// Runs in a child Node.js: `sequential` calls on the main thread, then `workers` worker threads
// and the main thread making `perThread` calls each at the same time (they start together at a
// barrier). Prints, per thread, the count of each returned text.
const childScript = `
'use strict';
const { Worker } = require('node:worker_threads');
const { modulePath, sequential, workers, perThread } = JSON.parse(process.env.GLPEEK_TEST_PLAN);
const tally = (values) => values.reduce((counts, v) => ({ ...counts, [v]: (counts[v] ?? 0) + 1 }), {});
const probe = require(modulePath);
const sequentialCounts = tally(Array.from({ length: sequential }, () => probe.getOpenglVersion()));

const barrier = new Int32Array(new SharedArrayBuffer(4));
const threadCode = \`
  const { workerData, parentPort } = require('node:worker_threads');
  const probe = require(workerData.modulePath);
  const barrier = new Int32Array(workerData.buffer);
  Atomics.add(barrier, 0, 1);
  Atomics.notify(barrier, 0);
  while (Atomics.load(barrier, 0) >= 0) Atomics.wait(barrier, 0, Atomics.load(barrier, 0));
  parentPort.postMessage(Array.from({ length: workerData.perThread }, () => probe.getOpenglVersion()));
\`;
const results = Array.from({ length: workers }, () => new Promise((resolve, reject) => {
  const worker = new Worker(threadCode,
    { eval: true, workerData: { modulePath, perThread, buffer: barrier.buffer } });
  worker.once('message', resolve);
  worker.once('error', reject);
}));
// Release everyone once all workers wait, then call from the main thread too.
while (Atomics.load(barrier, 0) < workers) Atomics.wait(barrier, 0, Atomics.load(barrier, 0));
Atomics.store(barrier, 0, -1);
Atomics.notify(barrier, 0);
const mainValues = Array.from({ length: perThread }, () => probe.getOpenglVersion());
Promise.all(results).then((workerValues) => {
  console.log(JSON.stringify({
    sequential: sequentialCounts,
    concurrent: [mainValues, ...workerValues].map(tally),
  }));
});
`;

let server;
let env;
before(async () => {
  server = await startXvfb();
  env = childEnv(server.display);
});
after(() => server?.stop());

test('200 calls in a row and 5 threads x 50 at once all return the version GLFW reports', () => {
  const reader = glfwVersionReport(env);
  assert.equal(reader.status, 0, `glfw_version failed: ${reader.stderr}`);
  const expected = `${reader.stdout.trim()}.0`;
  assert.match(expected, /^\d+\.\d+\.0$/);

  const plan = { modulePath: files.module, sequential: 200, workers: 4, perThread: 50 };
  const child = spawnSync(process.execPath, ['-e', childScript], {
    env: { ...env, GLPEEK_TEST_PLAN: JSON.stringify(plan) }, encoding: 'utf8', timeout: 800000,
  });
  const streams = `status ${child.status ?? child.signal}\nstdout:\n${child.stdout}\nstderr:\n${child.stderr}`;
  assert.equal(child.status, 0, streams);
  const counts = JSON.parse(child.stdout.trim().split('\n').pop());
  assert.deepEqual(counts, {
    sequential: { [expected]: 200 },
    concurrent: Array.from({ length: 5 }, () => ({ [expected]: 50 })),
  }, streams);
});
