'use strict';
// The package's install step and its packaging step.
//
//   node install.js             (npm runs it on install) keeps the prebuilt module shipped for
//                               this platform and architecture when it loads here; otherwise,
//                               or with `npm install --build-from-source`, builds the module
//                               from source with cmake-js into build/Release/.
//   node install.js --prebuild  (`npm run prebuilds`) builds the module and puts it into
//                               prebuilds/<platform>-<arch>/, so that `npm pack` ships it.
//
// cmake-js takes the Node-API headers from the npm package node-api-headers (package.json
// declares binary.napi_versions), so nothing is downloaded beyond what npm installed.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuiltPath } = require('./locate');

// Why the shipped module cannot be used here, or null when it can. Loading only registers the
// function; it opens no window.
function prebuiltProblem(file) {
  if (!fs.existsSync(file)) return 'none is shipped for this platform and architecture';
  try {
    require(file);
    return null;
  } catch (error) {
    return error.message;
  }
}

function wantsSourceBuild() {
  const flag = process.env.npm_config_build_from_source;
  return flag === 'true' || flag === 'glpeek';
}

// Runs cmake-js's `compile` (configure and build, Release) with its work tree at `outDir`.
// Returns the built module's path.
function compile(outDir) {
  const cli = require.resolve('cmake-js/bin/cmake-js');
  const result = spawnSync(process.execPath, [cli, 'compile', '--directory', __dirname, '--out', outDir],
    { stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`glpeek: cmake-js failed (${result.status ?? result.signal}); building from ` +
      'source needs CMake, a C++20 compiler and GLFW 3 with its headers');
  }
  const built = path.join(outDir, 'Release', 'glpeek.node');
  if (!fs.existsSync(built)) throw new Error(`glpeek: the build left no ${built}`);
  return built;
}

function install() {
  if (!wantsSourceBuild()) {
    const problem = prebuiltProblem(prebuiltPath());
    if (problem === null) return;
    console.log(`glpeek: building from source (prebuilt module not used: ${problem})`);
  }
  compile(path.join(__dirname, 'build'));
}

function prebuild() {
  const built = compile(path.join(__dirname, 'build', 'prebuild'));
  const target = prebuiltPath();
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(built, target);
  console.log(`glpeek: prebuilt module in ${path.relative(__dirname, target)}`);
}

try {
  if (process.argv.includes('--prebuild')) prebuild();
  else install();
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}
