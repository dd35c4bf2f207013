'use strict';
// getOpenglVersion({ withReason: true }): the version and why there is none, for a launcher to
// show, and nothing on the host's standard streams; the plain call beside it is unchanged.
const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { builtFiles, startXvfb, childEnv, runProbe, END } = require('./support');

const files = builtFiles();
const withReason = [{ withReason: true }];
const glfwErrorLine = /^GLFW Error: \S.*$/m;

describe('with no window system', () => {
  test('the reason is the failure and GLFW\'s own words, and nothing is written', () => {
    const { report, stdout, stderr } = runProbe({
      modulePath: files.module, env: childEnv(null), calls: [withReason],
    });
    const [{ value }] = report.results;
    assert.deepEqual(Object.keys(value), ['version', 'reason']);
    assert.equal(value.version, '');
    const [first, ...rest] = value.reason.split('\n');
    assert.equal(first, 'Failed to initialize GLFW: Internal Initialization Error');
    assert.ok(rest.length > 0 && rest.every((line) => glfwErrorLine.test(line)), value.reason);
    assert.equal(stdout, END);
    assert.equal(stderr, '');
  });

  test('other arguments keep the plain form, which still writes its lines', () => {
    const { report, stdout, stderr } = runProbe({
      modulePath: files.module, env: childEnv(null),
      calls: [withReason, [{ withReason: false }], [{ withReason: 'yes' }], [true], []],
    });
    assert.equal(report.results[0].value.version, '');
    assert.deepEqual(report.results.slice(1), Array(4).fill({ value: '' }));
    assert.equal(stdout, 'Failed to initialize GLFW: Internal Initialization Error\n'.repeat(4) + END);
    assert.match(stderr, glfwErrorLine);
  });
});

describe('with an X server', () => {
  let plain;
  let noGlx;
  before(async () => {
    [plain, noGlx] = await Promise.all([startXvfb(), startXvfb(['-extension', 'GLX'])]);
  });
  after(() => Promise.all([plain?.stop(), noGlx?.stop()]));

  test('a version found has an empty reason and is the plain call\'s', () => {
    const { report, stdout, stderr } = runProbe({
      modulePath: files.module, env: childEnv(plain.display), calls: [withReason, []],
    });
    const [{ value }, { value: version }] = report.results;
    assert.match(version, /^\d+\.\d+\.0$/);
    assert.deepEqual(value, { version, reason: '' });
    assert.equal(stdout, END);
    assert.equal(stderr, '');
  });

  test('a window that cannot be made is the reason, with what GLFW said', () => {
    const { report, stdout, stderr } = runProbe({
      modulePath: files.module, env: childEnv(noGlx.display), calls: [withReason],
    });
    const [{ value }] = report.results;
    assert.equal(value.version, '');
    assert.match(value.reason, /^Failed to create GLFW window\nGLFW Error: \S/);
    assert.equal(stdout, END);
    assert.equal(stderr, '');
  });
});

describe('Node-API failures of the form with the reason', () => {
  for (const [call, code] of [['create_object', 'napi_generic_failure'],
    ['create_string', 'napi_invalid_arg']]) {
    test(`a failing ${call} throws ${code}, after the probe, and writes nothing`, () => {
      const { report, stdout, stderr } = runProbe({
        modulePath: files.faultsModule, env: childEnv(null, { GLPEEK_FAIL: call }), calls: [withReason],
      });
      const [{ error }] = report.results;
      assert.equal(error.code, code);
      assert.equal(error.message,
        'The result { version: "", reason } cannot be converted into a JavaScript object');
      assert.equal(stdout, END);
      assert.equal(stderr, '');
    });
  }

  test('options that cannot be read throw, and the plain call is not affected', () => {
    const { report, stdout } = runProbe({
      modulePath: files.faultsModule, env: childEnv(null, { GLPEEK_FAIL: 'read_options' }),
      calls: [withReason, []],
    });
    assert.deepEqual(report.results[0], {
      error: { message: 'The options of getOpenglVersion() cannot be read', code: 'napi_generic_failure' },
    });
    assert.deepEqual(report.results[1], { value: '' });
    assert.equal(stdout, 'Failed to initialize GLFW: Internal Initialization Error\n' + END);
  });
});
