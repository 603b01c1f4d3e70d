// Writes web/assets/langmap/qvx-country-langs.json: for each lit country its
// English name and the languages offered there, official ones first, then
// the major spoken and community languages, all from the program's language
// vocabulary.
//
// Data: CLDR territory information (`cldr-core` supplemental territoryInfo,
// Unicode licence): per territory, each language's share of the population
// and official status. Country names come from the map file, which
// tools/make_world_map.mjs writes first.
//
//   npm install && node tools/make_world_map.mjs && node tools/make_country_langs.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const DIR = join(ROOT, 'web', 'assets', 'langmap');
const info = require('cldr-core/supplemental/territoryInfo.json').supplemental.territoryInfo;

// The countries that have languages to offer.
const LIT = ('ae af ag al am ao ar at au az ba bb bd be bf bg bh bi bj bn bo br bs bw by bz cd cf cg ch ci cl cm cn ' +
  'co cr cu cv cy cz de dj dk dm do dz ec ee eg er es et fi fj fr ga gb gd ge gh gm gn gq gr gt gw gy hk hn hr ht ' +
  'hu id ie il in iq ir is it jm jo jp ke kg kh km kn kp kr kw kz la lb lc lk lr ls lt lu lv ly ma md mg mk ml mm ' +
  'mn mo mr mt mu mw mx my mz na ne ng ni nl no np nz om pa pe pg ph pk pl ps pt py qa ro rs ru rw sa sc sd se sg ' +
  'si sk sl sn so sr ss st sv sy sz td tg th tj tl tm tn tr tt tw tz ua ug us uy uz vc ve vn ye za zm zw').split(' ');

// The language vocabulary: code → English name.
const LANG_NAMES = {
  af: 'Afrikaans', am: 'Amharic', ar: 'Arabic', as: 'Assamese', az: 'Azerbaijani', be: 'Belarusian', bg: 'Bulgarian',
  bn: 'Bengali', bs: 'Bosnian', ca: 'Catalan', ceb: 'Cebuano', ckb: 'Kurdish (Sorani)', cs: 'Czech', cy: 'Welsh',
  da: 'Danish', de: 'German', el: 'Greek', en: 'English', eo: 'Esperanto', es: 'Spanish', et: 'Estonian', eu: 'Basque',
  fa: 'Persian', fi: 'Finnish', fr: 'French', ga: 'Irish', gd: 'Scottish Gaelic', gl: 'Galician', gu: 'Gujarati',
  ha: 'Hausa', he: 'Hebrew', hi: 'Hindi', hr: 'Croatian', ht: 'Haitian Creole', hu: 'Hungarian', hy: 'Armenian',
  id: 'Indonesian', ig: 'Igbo', is: 'Icelandic', it: 'Italian', ja: 'Japanese', jv: 'Javanese', ka: 'Georgian',
  kk: 'Kazakh', km: 'Khmer', kn: 'Kannada', ko: 'Korean', ku: 'Kurdish (Kurmanji)', ky: 'Kyrgyz', ln: 'Lingala',
  lo: 'Lao', lt: 'Lithuanian', lv: 'Latvian', mg: 'Malagasy', mi: 'Maori', mk: 'Macedonian', ml: 'Malayalam',
  mn: 'Mongolian', mr: 'Marathi', ms: 'Malay', mt: 'Maltese', my: 'Burmese', nb: 'Norwegian', ne: 'Nepali',
  nl: 'Dutch', ny: 'Nyanja', om: 'Oromo', or: 'Odia', pa: 'Punjabi', pl: 'Polish', ps: 'Pashto', pt: 'Portuguese',
  'pt-BR': 'Portuguese (Brazil)', ro: 'Romanian', ru: 'Russian', rw: 'Kinyarwanda', si: 'Sinhala', sk: 'Slovak',
  sl: 'Slovenian', sn: 'Shona', so: 'Somali', sq: 'Albanian', sr: 'Serbian', su: 'Sundanese', sv: 'Swedish',
  sw: 'Swahili', ta: 'Tamil', te: 'Telugu', tg: 'Tajik', th: 'Thai', ti: 'Tigrinya', tk: 'Turkmen', tl: 'Tagalog',
  tr: 'Turkish', tt: 'Tatar', uk: 'Ukrainian', ur: 'Urdu', uz: 'Uzbek', vi: 'Vietnamese', xh: 'Xhosa', yi: 'Yiddish',
  yo: 'Yoruba', yue: 'Cantonese', 'zh-Hans': 'Chinese (Simplified)', 'zh-Hant': 'Chinese (Traditional)', zu: 'Zulu',
};

// Rows fixed by hand, where the product's roster says more than the census.
const FIXED = {
  ag: ['en'],
  af: ['ps', 'fa', 'uz', 'tk', 'en'],
  ae: ['ar', 'en', 'hi', 'ur', 'ml', 'ta', 'te', 'bn', 'tl', 'fa', 'ru', 'zh-Hans'],
  us: ['en', 'es', 'fr', 'pl', 'he', 'zh-Hans', 'zh-Hant', 'yue', 'tl', 'ceb', 'vi', 'ar', 'ko', 'ru', 'de', 'ht', 'hi',
    'pt', 'pt-BR', 'it', 'ja', 'fa', 'ur', 'gu', 'pa', 'bn', 'th', 'am', 'so', 'uk', 'el', 'hy', 'km', 'te', 'ta', 'ml',
    'kn', 'ro', 'nl', 'yi'],
  // Yiddish and Hebrew communities the census lists below the share threshold.
  il: ['he', 'ar', 'en', 'ru', 'yi'],
};

// Community languages the census leaves below the threshold.
const ADDED = { gb: ['gd'] };

// CLDR's language (and script) codes in the vocabulary's spelling.
function vocab(code, country) {
  const [base, script] = code.split('_');
  if (base === 'zh') return script === 'Hant' || ['tw', 'hk', 'mo'].includes(country) ? 'zh-Hant' : 'zh-Hans';
  if (base === 'pt') return country === 'br' ? 'pt-BR' : 'pt';
  if (base === 'fil') return 'tl';
  if (base === 'no' || base === 'nn') return 'nb';
  if (base === 'kmr') return 'ku';
  return base;
}

// Official languages always; others when at least 1 % of the people, or a
// million of them, speak them.
const OFFICIAL = new Set(['official', 'de_facto_official']);
function langsOf(country) {
  if (FIXED[country]) return FIXED[country];
  const t = info[country.toUpperCase()] || {};
  const pop = Number(t._population) || 0;
  const rows = Object.entries(t.languagePopulation || {}).map(([code, v]) => {
    const pct = Number(v._populationPercent) || 0;
    return { code: vocab(code, country), pct, official: OFFICIAL.has(v._officialStatus), speakers: pct * pop / 100 };
  }).filter((r) => Object.hasOwn(LANG_NAMES, r.code) && r.code !== 'eo');
  const official = rows.filter((r) => r.official).sort((a, b) => b.pct - a.pct);
  const others = rows.filter((r) => !r.official && (r.pct >= 1 || r.speakers >= 1e6)).sort((a, b) => b.pct - a.pct);
  const out = [];
  for (const r of [...official, ...others]) if (!out.includes(r.code)) out.push(r.code);
  for (const code of ADDED[country] || []) if (!out.includes(code)) out.push(code);
  return out;
}

const svg = readFileSync(join(DIR, 'qvx-world-map.svg'), 'utf8');
const mapNames = {};
for (const m of svg.matchAll(/<path d="[^"]*" name="([^"]*)" id="([^"]*)"/g)) {
  mapNames[m[2]] = m[1].replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&amp;/g, '&');
}

const countries = {};
const problems = [];
for (const c of [...LIT].sort()) {
  if (!mapNames[c]) problems.push(`${c}: no path in the map`);
  const langs = langsOf(c);
  if (langs.length === 0) problems.push(`${c}: no language of the vocabulary`);
  countries[c] = { name: mapNames[c] || c.toUpperCase(), langs };
}
const used = new Set(Object.values(countries).flatMap((c) => c.langs));
const unused = Object.keys(LANG_NAMES).filter((c) => !used.has(c));
if (problems.length) { console.error(problems.join('\n')); process.exit(1); }

const data = {
  version: '2026-09-26',
  roster: 'FINAL-2026-09-23',
  public_langs: 110,
  note: 'Generated by tools/make_country_langs.mjs from CLDR territory data (Unicode licence): official languages, then ' +
    'languages spoken by at least 1 % or a million people, limited to the roster. Edit the generator, not this file.',
  lit_count: Object.keys(countries).length,
  countries,
  lang_names: LANG_NAMES,
};
writeFileSync(join(DIR, 'qvx-country-langs.json'), JSON.stringify(data, null, 1) + '\n');
const single = Object.values(countries).filter((c) => c.langs.length === 1).length;
console.log(`${data.lit_count} countries, ${used.size} languages used, ${single} with one language; unused: ${unused.join(' ')}`);
