'use strict';
// Shared pieces of the glpeek tests: where the built files are, a private Xvfb server, and a
// child Node.js process that loads the module and calls it, so its standard streams can be read.
const { spawn, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const path = require('node:path');

const packageDir = path.join(__dirname, '..');

// The module is the one the package loader finds (CTest points GLPEEK_MODULE at the build); the
// other test targets are built beside it unless the environment names them.
function builtFiles() {
  const module = require('../locate')();
  const dir = path.dirname(module);
  return {
    module,
    faultsModule: process.env.GLPEEK_FAULTS_MODULE || path.join(dir, 'glpeek_faults.node'),
    glfwVersion: process.env.GLPEEK_GLFW_VERSION || path.join(dir, 'glfw_version'),
  };
}

// Starts Xvfb on a display number it picks itself (-displayfd), reachable only through its local
// socket. Resolves to { display, stop } once the server accepts clients. The server keeps Xvfb's
// default of resetting when its last client leaves, as in CI and under xvfb-run: the module must
// cope with being that last client on every call.
function startXvfb(extraArgs = []) {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb',
      ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '640x480x24', ...extraArgs],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let announced = '';
    let log = '';
    server.stdio[2].on('data', (chunk) => { log += chunk; });
    // A server that neither announces itself nor ends would hang the whole suite: give up on it.
    const limit = setTimeout(() => {
      server.kill('SIGKILL');
      reject(new Error(`Xvfb did not announce a display within 60 s:\n${log}`));
    }, 60000);
    server.once('error', (error) => { clearTimeout(limit); reject(error); });
    server.once('exit', (code, signal) => {
      clearTimeout(limit);
      reject(new Error(`Xvfb ended before it was ready (${code ?? signal}):\n${log}`));
    });
    server.stdio[3].on('data', (chunk) => {
      announced += chunk;
      if (!announced.includes('\n')) return;
      clearTimeout(limit);
      const display = `:${announced.trim()}`;
      const stop = () => new Promise((done) => {
        if (server.exitCode !== null || server.signalCode !== null) return done();
        server.removeAllListeners('exit');
        server.once('exit', () => done());
        server.kill('SIGTERM');
      });
      resolve({ display, stop });
    });
  });
}

// The environment for a child that should see `display` (or no window system at all when
// `display` is null), with Mesa's software renderer.
function childEnv(display, extra = {}) {
  const env = { ...process.env, LIBGL_ALWAYS_SOFTWARE: '1' };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'GLPEEK_FAIL']) delete env[name];
  if (display) env.DISPLAY = display;
  return { ...env, ...extra };
}

// Marks the end of the calls on the child's standard output, written straight to the descriptor:
// the probe's lines must all come before it. (Node.js itself leaves C stdout unbuffered, so this
// cannot tell whether the module flushes; the flush matters for hosts that buffer.)
const END = '<<end of calls>>\n';

const childScript = `
'use strict';
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { modulePath, calls, listWindows } = JSON.parse(process.env.GLPEEK_TEST_PLAN);
const report = { results: [] };
try {
  const probe = require(modulePath);
  report.keys = Reflect.ownKeys(probe).map(String);
  for (const args of calls) {
    try {
      report.results.push({ value: probe.getOpenglVersion(...args) });
    } catch (error) {
      report.results.push({ error: { message: error.message, code: error.code } });
    }
  }
} catch (error) {
  report.loadError = { message: error.message, code: error.code };
}
fs.writeSync(1, ${JSON.stringify(END)});
if (listWindows) report.windows = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
fs.writeSync(3, JSON.stringify(report));
`;

// Runs `calls` (a list of argument lists) against the module at `modulePath` in a fresh Node.js
// process. Returns its report, standard output and standard error.
function runProbe({ modulePath, calls = [[]], env, listWindows = false }) {
  const child = spawnSync(process.execPath, ['-e', childScript], {
    env: { ...env, GLPEEK_TEST_PLAN: JSON.stringify({ modulePath, calls, listWindows }) },
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    encoding: 'utf8',
    timeout: 30000,
  });
  if (child.error) throw child.error;
  const reportText = child.output[3];
  if (child.status !== 0 || !reportText) {
    throw new Error(`probe child failed (${child.status ?? child.signal}):\n${child.stdout}\n${child.stderr}`);
  }
  return { report: JSON.parse(reportText), stdout: child.stdout, stderr: child.stderr };
}

// The libraries `ldd` lists for `file`, as [name, resolved] pairs.
function sharedLibraries(file) {
  const ldd = spawnSync('ldd', [file], { encoding: 'utf8' });
  assert.equal(ldd.status, 0, ldd.stderr);
  return ldd.stdout.trim().split('\n').map((line) => line.trim().split(/\s+=>\s+|\s+\(/).slice(0, 2));
}

// Fails unless `file` (a built module) needs no GLFW of the system: ldd lists the window-system
// library, no GLFW, and nothing it cannot resolve.
function assertSelfContained(file) {
  const libraries = sharedLibraries(file);
  const listed = libraries.map(([name, resolved]) => `${name} => ${resolved}`).join('\n');
  assert.ok(libraries.some(([name]) => /^libX11\.so/.test(name)), `no window-system library:\n${listed}`);
  assert.deepEqual(libraries.filter(([name]) => /glfw/i.test(name)), [], listed);
  assert.deepEqual(libraries.filter(([, resolved]) => /not found/.test(resolved ?? '')), [], listed);
}

// What GLFW's own tool (glfw_version) reports on the display of `env`: its spawnSync result.
// The tool keeps no connection between runs, so it can meet the server in the reset that follows
// a client's last disconnect: a refused display is asked again, briefly.
function glfwVersionReport(env) {
  let reader;
  for (let attempt = 0; attempt < 10; attempt += 1) {
    reader = spawnSync(builtFiles().glfwVersion, { env, encoding: 'utf8', timeout: 30000 });
    if (reader.status === 0 || !/Failed to open display/.test(reader.stderr)) break;
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
  }
  return reader;
}

// Opens a hidden GLFW window titled `title` with GLFW's own tool and keeps it open. Resolves to
// { line, close } once the tool has printed its version line; close() ends the tool. Like
// glfwVersionReport, it asks again when the tool meets the server in a reset; a tool that ends
// without its line fails the call instead of leaving the test waiting for output that never comes.
async function holdWindow(env, title) {
  for (let attempt = 0; ; attempt += 1) {
    const holder = spawn(builtFiles().glfwVersion, ['--hold', title],
      { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    holder.stderr.on('data', (chunk) => { stderr += chunk; });
    const exited = new Promise((resolve) => holder.once('exit', (code, signal) => resolve(code ?? signal)));
    const line = await new Promise((resolve) => {
      holder.stdout.once('data', (chunk) => resolve(String(chunk)));
      exited.then(() => resolve(null));
    });
    if (line !== null) {
      return { line, close: () => { holder.stdin.end(); return exited; } };
    }
    const status = await exited;
    if (attempt >= 9 || !/Failed to open display/.test(stderr)) {
      throw new Error(`glfw_version --hold ended without its line (${status}):\n${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

module.exports = {
  assertSelfContained, packageDir, builtFiles, startXvfb, childEnv, runProbe, glfwVersionReport,
  holdWindow, END };
