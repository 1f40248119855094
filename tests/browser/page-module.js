// One of the page's own modules, loaded as the browser loads it: web/ is no
// Node package, so its files are not taken for ES modules by path.
import fs from 'node:fs';

export function pageModule(name) {
  const source = fs.readFileSync(new URL(`../../web/${name}`, import.meta.url), 'utf8');
  return import('data:text/javascript,' + encodeURIComponent(source));
}
