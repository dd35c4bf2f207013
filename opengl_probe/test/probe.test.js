'use strict';
// getOpenglVersion() against a real X server with GLX and Mesa's software renderer.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { packageDir, builtFiles, startXvfb, childEnv, runProbe, glfwVersionReport, holdWindow,
  END } = require('./support');

const files = builtFiles();
const windowTitle = 'QuillmereOpenGL';

describe('module shape', () => {
  test('exports exactly one property, the function getOpenglVersion', () => {
    const probe = require(files.module);
    assert.deepEqual(Reflect.ownKeys(probe), ['getOpenglVersion']);
    assert.equal(typeof probe.getOpenglVersion, 'function');
    assert.equal(probe.getOpenglVersion.name, 'getOpenglVersion');
  });

  test('the package entry loads the same module', () => {
    const viaPackage = require(packageDir);
    assert.equal(viaPackage, require(files.module));
  });
});

describe('with an X server that has GLX', () => {
  let server;
  let env;
  before(async () => {
    server = await startXvfb();
    env = childEnv(server.display);
  });
  after(() => server?.stop());

  // What GLFW itself reports for the same default hidden window.
  function glfwContextVersion() {
    const reader = glfwVersionReport(env);
    assert.equal(reader.status, 0, `glfw_version failed: ${reader.stderr}`);
    const version = reader.stdout.trim();
    assert.match(version, /^\d+\.\d+$/);
    return version;
  }

  test('returns the context version GLFW reports, as major.minor.0, and writes nothing', () => {
    const { report, stdout, stderr } = runProbe({ modulePath: files.module, env });
    assert.equal(report.results.length, 1);
    const { value } = report.results[0];
    assert.match(value, /^\d+\.\d+\.0$/, `stdout:\n${stdout}\nstderr:\n${stderr}`);
    assert.equal(value, `${glfwContextVersion()}.0`);
    assert.equal(stdout, END, 'nothing on standard output');
  });

  test('arguments are ignored and calls in a row repeat the probe without leaving a window', () => {
    const calls = [[], [], [1, 'two', { three: 3 }, null, [4]]];
    const { report, stdout, stderr } =
      runProbe({ modulePath: files.module, env, calls, listWindows: true });
    const values = report.results.map((result) => result.value);
    const streams = `stdout:\n${stdout}\nstderr:\n${stderr}`;
    assert.equal(values.length, calls.length);
    assert.match(values[0], /^\d+\.\d+\.0$/);
    assert.deepEqual(values, calls.map(() => values[0]), streams);
    assert.equal(stdout, END, streams);
    assert.ok(!report.windows.includes(windowTitle), `a window is left:\n${report.windows}`);
  });

  test('a hidden window that stays open is visible to the window check', async () => {
    // Guards the check above: the same kind of window, kept open, is found by xwininfo.
    const holder = await holdWindow(env, windowTitle);
    try {
      assert.match(holder.line, /^\d+\.\d+\n$/);
      const tree = spawnSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' });
      assert.equal(tree.status, 0, tree.stderr);
      assert.ok(tree.stdout.includes(`"${windowTitle}"`), tree.stdout);
    } finally {
      await holder.close();
    }
  });

  test('the library is loaded from the build through the GLPEEK_MODULE variable', () => {
    const { report } = runProbe({
      modulePath: packageDir,
      env: { ...env, GLPEEK_MODULE: path.relative(process.cwd(), files.module) },
    });
    assert.match(report.results[0].value, /^\d+\.\d+\.0$/);
  });
});
