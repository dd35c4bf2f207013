'use strict';
// Node-API failures become JavaScript errors with the status name as their code. They cannot
// be provoked in a healthy host, so these tests load the build with failure injection
// (glpeek_faults.node, GLPEEK_FAIL names the call that fails).
const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { builtFiles, childEnv, runProbe, END } = require('./support');

const files = builtFiles();

describe('Node-API failures', () => {
  test('without an injected failure the test build behaves like the module', () => {
    const { report, stdout } = runProbe({ modulePath: files.faultsModule, env: childEnv(null) });
    assert.deepEqual(report.keys, ['getOpenglVersion']);
    assert.deepEqual(report.results, [{ value: '' }]);
    assert.equal(stdout, 'Failed to initialize GLFW: Internal Initialization Error\n' + END);
  });

  test('a function that cannot be created makes loading fail', () => {
    const { report } = runProbe({
      modulePath: files.faultsModule, env: childEnv(null, { GLPEEK_FAIL: 'create_function' }),
    });
    assert.deepEqual(report.loadError, {
      message: 'Failed to register function `get_opengl_version`',
      code: 'napi_generic_failure',
    });
  });

  test('a result that cannot become a string throws, after the probe has run', () => {
    const { report, stdout } = runProbe({
      modulePath: files.faultsModule, env: childEnv(null, { GLPEEK_FAIL: 'create_string' }),
    });
    assert.equal(report.results.length, 1);
    const { error } = report.results[0];
    assert.equal(error.code, 'napi_invalid_arg');
    assert.match(error.message, /^The text "" cannot be converted into a JavaScript string$/);
    assert.equal(stdout, 'Failed to initialize GLFW: Internal Initialization Error\n' + END);
  });
});
