'use strict';
// GLFW failures: reported on the standard streams, never thrown, and the result is "".
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { after, before, describe, test } = require('node:test');
const { builtFiles, startXvfb, childEnv, runProbe, END } = require('./support');

const files = builtFiles();
const glfwErrorLine = /^GLFW Error: \S.*$/m;

describe('with no window system', () => {
  test('initialisation fails: one line per call on stdout, GLFW\'s reason on stderr', () => {
    const { report, stdout, stderr } = runProbe({
      modulePath: files.module, env: childEnv(null), calls: [[], ['ignored']],
    });
    assert.deepEqual(report.results, [{ value: '' }, { value: '' }]);
    // The lines come before the end marker: written during the calls, not at exit.
    assert.equal(stdout,
      'Failed to initialize GLFW: Internal Initialization Error\n'.repeat(2) + END);
    assert.match(stderr, glfwErrorLine);
  });
});

describe('with an X server without GLX', () => {
  let server;
  let env;
  before(async () => {
    server = await startXvfb(['-extension', 'GLX']);
    env = childEnv(server.display);
  });
  after(() => server?.stop());

  test('the server really lacks GLX', () => {
    const info = spawnSync('xdpyinfo', { env, encoding: 'utf8' });
    assert.equal(info.status, 0, info.stderr);
    assert.doesNotMatch(info.stdout, /^\s+GLX$/m);
  });

  test('window creation fails: exactly one line per call, GLFW errors on stderr, no window', () => {
    const { report, stdout, stderr } = runProbe({
      modulePath: files.module, env, calls: [[], [42]], listWindows: true,
    });
    assert.deepEqual(report.results, [{ value: '' }, { value: '' }]);
    assert.equal(stdout, 'Failed to create GLFW window\n'.repeat(2) + END);
    assert.match(stderr, glfwErrorLine);
    assert.ok(!report.windows.includes('QuillmereOpenGL'), report.windows);
  });
});
