'use strict';
// Finds the built glpeek.node. Looked for, in order: the path in GLPEEK_MODULE, next to the
// package, lib/ beside it (an installed tree), then the CMake build trees of this checkout
// (build/<preset>/opengl_probe/, release first). Returns the first that exists.
const fs = require('node:fs');
const path = require('node:path');

function candidates() {
  const found = [];
  if (process.env.GLPEEK_MODULE) found.push(path.resolve(process.env.GLPEEK_MODULE));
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
      'Build it with CMake or set GLPEEK_MODULE to its path.');
  }
  return hit;
}

module.exports = locate;
