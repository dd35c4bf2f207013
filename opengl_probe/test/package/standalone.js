'use strict';
// This folder as a CMake project of its own: configured and built outside the fileherd tree,
// with warnings as errors, it builds GLFW from the source scripts/setup unpacked and links it in,
// needs the system's runtime and X11 libraries only, and the module it builds gives the in-tree
// version.
const assert = require('node:assert/strict');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { packageDir, startXvfb, childEnv, runProbe, END } = require('../support');
const { packageEnv, run, makeTempDir, inTreeVersion } = require('./support');

const cmake = process.env.GLPEEK_CMAKE || 'cmake';
const temp = makeTempDir('standalone');
const buildDir = path.join(temp.dir, 'build');
let server;

before(async () => {
  server = await startXvfb();
});
after(async () => {
  await server?.stop();
  temp.remove();
});

test('cmake -S opengl_probe configures and builds the module alone', () => {
  const env = packageEnv();
  run(cmake, ['-S', packageDir, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DGLPEEK_WERROR=ON',
    '-DGLPEEK_TESTS=OFF'], { env });
  run(cmake, ['--build', buildDir, '--parallel', '4'], { env });
});

test('the module links GLFW in, and needs the C and C++ runtimes and X11 only', {
  skip: process.platform !== 'linux' && 'reads ELF dependencies',
}, () => {
  const dynamic = run('readelf', ['--dynamic', path.join(buildDir, 'glpeek.node')]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.some((name) => name.startsWith('libX11.so')), needed.join(', '));
  const system = /^(libX11\.so|libstdc\+\+\.so|libc\+\+(abi)?\.so|libm\.so|libgcc_s\.so|libc\.so|libdl\.so|ld-linux)/;
  assert.deepEqual(needed.filter((name) => !system.test(name)), []);
});

test('the module it builds prints the in-tree version', () => {
  const env = childEnv(server.display);
  const { report, stdout } = runProbe({ modulePath: path.join(buildDir, 'glpeek.node'), env });
  assert.deepEqual(report.keys, ['getOpenglVersion']);
  assert.deepEqual(report.results, [{ value: inTreeVersion(server.display) }]);
  assert.equal(stdout, END);
});
