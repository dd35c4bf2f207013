// Types for `import` (index.mjs): the function as a named export and the module object, which
// holds only that function, as the default export.
import { getOpenglVersion } from './index.js';

export type { OpenglVersionWithReason } from './index.js';
export { getOpenglVersion };
declare const glpeek: { readonly getOpenglVersion: typeof getOpenglVersion };
export default glpeek;
