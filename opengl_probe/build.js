'use strict';
// Builds the module from source with cmake-js. The package has no install script: installing it
// runs nothing and uses the prebuilt module it ships (see locate.js); this is for the rest.
//
//   node build.js             (`npm run build-from-source` in the installed package) builds the
//                             module into build/Release/, which the loader then prefers. Needs
//                             cmake-js next to the package (an optional peer dependency: install
//                             it in the project first), CMake, a C++20 compiler and GLFW 3.
//   node build.js --prebuild  (`npm pack`'s prepack step) builds the module with GLFW linked in
//                             (GLFW's source from GLPEEK_GLFW_SOURCE_DIR or the checkout's
//                             build/deps, see CMakeLists.txt) and puts it into
//                             prebuilds/<platform>-<arch>/, so that the tarball ships it.
//
// cmake-js takes the Node-API headers from the npm package node-api-headers (package.json
// declares binary.napi_versions), so nothing is downloaded beyond what npm installed.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuiltPath } = require('./locate');

function cmakeJs() {
  try {
    return require.resolve('cmake-js/bin/cmake-js');
  } catch {
    throw new Error('glpeek: building from source needs cmake-js; install it beside glpeek ' +
      '(npm install --save-dev cmake-js)');
  }
}

// Runs cmake-js's `compile` (configure and build, Release) with its work tree at `outDir` and
// the CMake definitions `defines`. Returns the built module's path.
function compile(outDir, defines = []) {
  const args = [cmakeJs(), 'compile', '--directory', __dirname, '--out', outDir,
    ...defines.map((define) => `--CD${define}`)];
  const result = spawnSync(process.execPath, args, { stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`glpeek: cmake-js failed (${result.status ?? result.signal}); building from ` +
      'source needs CMake, a C++20 compiler and GLFW 3 with its headers');
  }
  const built = path.join(outDir, 'Release', 'glpeek.node');
  if (!fs.existsSync(built)) throw new Error(`glpeek: the build left no ${built}`);
  return built;
}

function prebuild() {
  // A shipped module must not need a GLFW on the player's machine.
  const built = compile(path.join(__dirname, 'build', 'prebuild'), ['GLPEEK_STATIC_GLFW=ON']);
  const target = prebuiltPath();
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(built, target);
  console.log(`glpeek: prebuilt module in ${path.relative(__dirname, target)}`);
}

try {
  if (process.argv.includes('--prebuild')) prebuild();
  else compile(path.join(__dirname, 'build'));
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}
