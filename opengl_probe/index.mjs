// The package entry for `import`: the same module object that require('glpeek') gives, as the
// default export and its function as a named one. (Node.js cannot see the names of a native
// module's exports through its CommonJS loader, so they are spelled out here.)
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const glpeek = require('./index.js');

export const { getOpenglVersion } = glpeek;
export default glpeek;
