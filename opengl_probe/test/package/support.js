'use strict';
// Shared pieces of the package tests: the package packed with npm from this checkout, fresh
// projects in the temporary directory that install a tarball, and the version their
// `require('glpeek')` prints under Xvfb next to the one of the in-tree build.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageDir, builtFiles, childEnv, runProbe, glfwVersionReport } = require('../support');

// The environment for npm and the projects: nothing that points at the in-tree build, and no
// npm lifecycle variables of an outer `npm test`. A build that wanted Node.js's own headers
// finds none: npm's `nodedir` names a missing folder (this overrides an .npmrc pointing at the
// system's), and header downloads go to a closed loopback port, so it fails instead of quietly
// fetching them. npm itself reaches only its registry.
function packageEnv(extra = {}, base = process.env) {
  const env = {};
  for (const [name, value] of Object.entries(base)) {
    if (name.startsWith('GLPEEK_') || name.startsWith('npm_package_') ||
        name.startsWith('npm_lifecycle_') || name === 'npm_config_build_from_source') continue;
    env[name] = value;
  }
  return {
    ...env,
    NVM_NODEJS_ORG_MIRROR: 'http://127.0.0.1:9/',
    NODEJS_ORG_MIRROR: 'http://127.0.0.1:9/',
    npm_config_disturl: 'http://127.0.0.1:9/',
    npm_config_nodedir: '/nonexistent/glpeek-no-node-headers',
    npm_config_update_notifier: 'false',
    ...extra,
  };
}

function run(command, args, { cwd, env = packageEnv(), timeout = 300000 } = {}) {
  const result = spawnSync(command, args, { cwd, env, encoding: 'utf8', timeout });
  if (result.error) throw result.error;
  assert.equal(result.status, 0,
    `${command} ${args.join(' ')} failed (${result.status ?? result.signal}) in ${cwd}:\n` +
    `${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// --prefer-offline: a warm cache saves the registry round trips; a cold one is filled from the
// registry as usual.
const npmInstallFlags = ['--no-audit', '--no-fund', '--prefer-offline', '--foreground-scripts'];

function npm(args, options) {
  return run('npm', args, options);
}

// A new directory in the system's temporary directory, outside the checkout. Returns it and the
// function that removes it (which keeps it when GLPEEK_KEEP_TEMP is set, for a look afterwards).
function makeTempDir(label) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `glpeek-${label}-`));
  const remove = () => {
    if (!process.env.GLPEEK_KEEP_TEMP) fs.rmSync(dir, { recursive: true, force: true });
  };
  return { dir, remove };
}

// Packs the package from `dir` into `destination` (its prepack step builds the prebuilt module
// unless `ignoreScripts`); returns the tarball's path.
function pack(dir, destination, { env = packageEnv(), ignoreScripts = false } = {}) {
  const args = ['pack', '--json', '--pack-destination', destination];
  if (ignoreScripts) args.push('--ignore-scripts');
  const output = npm(args, { cwd: dir, env });
  // npm prints the prepack step's output before its JSON.
  const [entry] = JSON.parse(output.slice(output.search(/^\[$/m)));
  return path.join(destination, entry.filename);
}

// The package as npm packs it from this checkout, sources only, unpacked into `root`/package
// without any built module or build tree a developer may have left in the checkout.
function stagePackage(root) {
  const tarball = pack(packageDir, root, { ignoreScripts: true });
  run('tar', ['-xzf', tarball, '-C', root]);
  fs.rmSync(tarball);
  const staged = path.join(root, 'package');
  for (const leftover of ['prebuilds', 'build', 'node_modules', 'glpeek.node', 'lib']) {
    fs.rmSync(path.join(staged, leftover), { recursive: true, force: true });
  }
  return staged;
}

// A fresh project in `dir` that installs `tarball` (and `others`, registry packages) as its
// dependencies, with `flags` added to `npm install`. Returns the installed package's directory.
function installInProject(dir, tarball, { env = packageEnv(), flags = [], others = [] } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name: 'glpeek-consumer', version: '1.0.0', private: true,
  }, null, 2));
  npm(['install', ...npmInstallFlags, ...flags, tarball, ...others], { cwd: dir, env });
  return path.join(dir, 'node_modules', 'glpeek');
}

// What `node -e "console.log(require('glpeek').getOpenglVersion())"` prints in `project` with
// the display `display`, and the native module files that the require loaded.
function versionInProject(project, display) {
  const env = packageEnv({}, childEnv(display));
  const printed = run(process.execPath,
    ['-e', "console.log(require('glpeek').getOpenglVersion())"], { cwd: project, env, timeout: 60000 });
  const loaded = JSON.parse(run(process.execPath, ['-e',
    "require('glpeek'); console.log(JSON.stringify(Object.keys(require.cache)" +
    ".filter((file) => file.endsWith('.node'))))"], { cwd: project, env, timeout: 60000 }));
  return { printed, loaded };
}

// The version of the in-tree build on `display`, checked against GLFW's own report, as the
// in-tree tests do.
function inTreeVersion(display) {
  const files = builtFiles();
  const env = childEnv(display);
  const { report } = runProbe({ modulePath: files.module, env });
  const { value } = report.results[0];
  const reader = glfwVersionReport(env);
  assert.equal(reader.status, 0, `glfw_version failed: ${reader.stderr}`);
  assert.equal(value, `${reader.stdout.trim()}.0`);
  assert.match(value, /^\d+\.\d+\.0$/);
  return value;
}

// Every file below `dir`, as sorted paths relative to it with '/' separators.
function listFiles(dir, prefix = '') {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const relative = prefix + entry.name;
    if (entry.isDirectory()) found.push(...listFiles(path.join(dir, entry.name), `${relative}/`));
    else found.push(relative);
  }
  return found.sort();
}

const prebuiltRelative = `prebuilds/${process.platform}-${process.arch}/glpeek.node`;

module.exports = {
  packageEnv, run, npm, npmInstallFlags, makeTempDir, pack, stagePackage, installInProject,
  versionInProject, inTreeVersion, listFiles, prebuiltRelative,
};
