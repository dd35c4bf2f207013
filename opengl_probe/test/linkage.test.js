'use strict';
// The module carries GLFW inside: the dynamic loader resolves it from system libraries only,
// none of them a GLFW.
const { test } = require('node:test');
const { builtFiles, assertSelfContained } = require('./support');

test('ldd of the module lists no GLFW and nothing unresolved', { skip: process.platform !== 'linux' },
  () => assertSelfContained(builtFiles().module));
