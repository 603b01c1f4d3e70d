// Writes web/assets/langmap/qvx-world-map.svg: one <path> per country or
// territory with its lower-case ISO 3166-1 alpha-2 code as `id` and its
// English name as `name`, in the view box the map picker expects.
//
// Data: Natural Earth admin-0 countries at 1:50m (public domain) as packaged
// by `world-atlas` (ISC); numeric→alpha-2 codes from CLDR's code mappings
// (`cldr-core`, Unicode licence). Both are devDependencies; the SVG is
// committed, so a build never runs this.
//
//   npm install && node tools/make_world_map.mjs
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { feature } from 'topojson-client';
import { geoMercator, geoPath } from 'd3-geo';

const require = createRequire(import.meta.url);
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const OUT = join(ROOT, 'web', 'assets', 'langmap', 'qvx-world-map.svg');
const W = 1010;
const H = 666;

const topo = JSON.parse(readFileSync(require.resolve('world-atlas/countries-50m.json'), 'utf8'));
const cldr = require('cldr-core/supplemental/codeMappings.json').supplemental.codeMappings;
const aliases = require('cldr-core/supplemental/aliases.json').supplemental.metadata.alias.territoryAlias;

// Numeric code → alpha-2, skipping CLDR's deprecated codes (BU for 104, …).
const ALPHA2 = {};
for (const [k, v] of Object.entries(cldr)) {
  if (!/^[A-Z]{2}$/.test(k) || !v._numeric || aliases[k]) continue;
  if (!ALPHA2[v._numeric]) ALPHA2[v._numeric] = k.toLowerCase();
}

// Natural Earth units without an ISO code: joined to the country they sit
// in, given the code in common use, or left out.
const UNCODED = { Somaliland: 'so', 'N. Cyprus': 'cy', 'Indian Ocean Ter.': 'au', Kosovo: 'xk' };
const LEFT_OUT = new Set(['aq']); // Antarctica: nothing to pick, and Mercator has no room for it.

// The source's short forms, written out.
const NAMES = {
  us: 'United States', cd: 'Democratic Republic of the Congo', cg: 'Republic of the Congo',
  cf: 'Central African Republic', ba: 'Bosnia and Herzegovina', do: 'Dominican Republic',
  gq: 'Equatorial Guinea', ss: 'South Sudan', sb: 'Solomon Islands', mh: 'Marshall Islands',
  mp: 'Northern Mariana Islands', vi: 'U.S. Virgin Islands', gs: 'South Georgia and the South Sandwich Islands',
  io: 'British Indian Ocean Territory', pn: 'Pitcairn Islands', fk: 'Falkland Islands', ky: 'Cayman Islands',
  vg: 'British Virgin Islands', tc: 'Turks and Caicos Islands', vc: 'Saint Vincent and the Grenadines',
  kn: 'Saint Kitts and Nevis', ag: 'Antigua and Barbuda', ck: 'Cook Islands', eh: 'Western Sahara',
  pm: 'Saint Pierre and Miquelon', wf: 'Wallis and Futuna', mf: 'Saint Martin', bl: 'Saint Barthélemy',
  pf: 'French Polynesia', tf: 'French Southern and Antarctic Lands', fo: 'Faroe Islands',
  hm: 'Heard Island and McDonald Islands', sz: 'Eswatini', mk: 'North Macedonia', st: 'São Tomé and Príncipe',
  kr: 'South Korea', kp: 'North Korea', um: 'U.S. Minor Outlying Islands', ax: 'Åland Islands',
};

const collection = feature(topo, topo.objects.countries);
const byCode = new Map();
for (const f of collection.features) {
  const name = f.properties && f.properties.name;
  const code = f.id != null ? ALPHA2[f.id] : UNCODED[name];
  if (!code || LEFT_OUT.has(code)) continue;
  if (!byCode.has(code)) byCode.set(code, { code, name: NAMES[code] || name, features: [] });
  const entry = byCode.get(code);
  // A joined unit keeps the name of the coded country it is joined to.
  if (f.id != null && !NAMES[code]) entry.name = name;
  entry.features.push(f);
}

const kept = { type: 'FeatureCollection', features: [...byCode.values()].flatMap((c) => c.features) };
const projection = geoMercator().fitExtent([[4, 4], [W - 4, H - 4]], kept);
const path = geoPath(projection).digits(1);

const xmlAttr = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
const rows = [...byCode.values()]
  .sort((a, b) => (a.code < b.code ? -1 : a.code > b.code ? 1 : 0))
  .map((c) => {
    const d = c.features.map((f) => path(f) || '').join('');
    return d ? `<path d="${d}" name="${xmlAttr(c.name)}" id="${c.code}"/>` : '';
  })
  .filter(Boolean);

const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" aria-label="Map of World">\n${rows.join('\n')}\n</svg>\n`;
mkdirSync(dirname(OUT), { recursive: true });
writeFileSync(OUT, svg);
console.log(`${OUT}: ${rows.length} paths, ${svg.length} bytes`);
