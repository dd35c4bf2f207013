'use strict';
// Finds the built glpeek.node. Looked for, in order: the path in GLPEEK_MODULE, the module built
// on `npm install` (build/Release/), the prebuilt one shipped for this platform and architecture
// (prebuilds/<platform>-<arch>/), next to the package, lib/ beside it (an installed tree), then
// the CMake build trees of this checkout (build/<preset>/opengl_probe/, release first). Returns
// the first that exists.
const fs = require('node:fs');
const path = require('node:path');

// Where a packaged module for the running platform and architecture lives, relative to the
// package. The module uses Node-API only, so one build serves every Node.js version.
function prebuiltPath(dir = __dirname) {
  return path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`, 'glpeek.node');
}

// The module cmake-js builds from source (`npm run build-from-source`, see build.js).
function installBuildPath(dir = __dirname) {
  return path.join(dir, 'build', 'Release', 'glpeek.node');
}

function candidates() {
  const found = [];
  if (process.env.GLPEEK_MODULE) found.push(path.resolve(process.env.GLPEEK_MODULE));
  found.push(installBuildPath());
  found.push(prebuiltPath());
  found.push(path.join(__dirname, 'glpeek.node'));
  found.push(path.join(__dirname, 'lib', 'glpeek.node'));
  const buildRoot = path.join(__dirname, '..', 'build');
  let presets = [];
  try {
    presets = fs.readdirSync(buildRoot, { withFileTypes: true })
      .filter((entry) => entry.isDirectory())
      .map((entry) => entry.name)
      .sort();
  } catch {
    // No build tree in this checkout.
  }
  // The release build is the one a launcher wants when several exist.
  presets.sort((a, b) => (b === 'release') - (a === 'release'));
  for (const preset of presets) found.push(path.join(buildRoot, preset, 'opengl_probe', 'glpeek.node'));
  return found;
}

function locate() {
  const tried = candidates();
  const hit = tried.find((file) => fs.existsSync(file));
  if (!hit) {
    throw new Error(`glpeek.node not found; looked at:\n  ${tried.join('\n  ')}\n` +
      'Run `npm run build-from-source` in the package, build it with CMake, or set GLPEEK_MODULE to its path.');
  }
  return hit;
}

module.exports = locate;
module.exports.prebuiltPath = prebuiltPath;
module.exports.installBuildPath = installBuildPath;
