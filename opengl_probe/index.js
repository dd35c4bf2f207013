'use strict';
// The package entry: loads the built glpeek.node (see locate.js for where it is looked for).
module.exports = require(require('./locate')());
