// The account's languages on the server, and the ten-colour ladder that
// gives each chosen language the same colour on the puck, the box edge, the
// settings list and the flyout.

import { SERVER } from './activation.js';
import { serverCall, isOk, answerError, serverError } from './net.js';

export { SERVER };
const PATH = '/api/tessivane/languages';

// Rung order is fixed: the first chosen language is Red, the tenth Pink, the
// eleventh Red again. The colour itself is read from the page root.
export const LADDER = Object.freeze([
  Object.freeze({ seat: 1, name: 'Red', css: '--l1' }),
  Object.freeze({ seat: 2, name: 'Orange', css: '--l2' }),
  Object.freeze({ seat: 3, name: 'Yellow', css: '--l3' }),
  Object.freeze({ seat: 4, name: 'Green', css: '--l4' }),
  Object.freeze({ seat: 5, name: 'Teal', css: '--l5' }),
  Object.freeze({ seat: 6, name: 'Blue', css: '--l6' }),
  Object.freeze({ seat: 7, name: 'Indigo', css: '--l7' }),
  Object.freeze({ seat: 8, name: 'Violet', css: '--l8' }),
  Object.freeze({ seat: 9, name: 'Purple', css: '--l9' }),
  Object.freeze({ seat: 0, name: 'Pink', css: '--l0' }),
]);

export function rungOf(index) {
  const i = Number.isInteger(index) && index >= 0 ? index : 0;
  return LADDER[i % LADDER.length];
}

async function call(method, body) {
  let answer;
  try {
    answer = await serverCall(PATH, { method, body, bearer: true });
  } catch (e) {
    if (e && e.code === 'NO_TOKEN') throw serverError('Sign in first.');
    throw e;
  }
  if (answer.body === null) {
    // A server without the route answers with its HTML page and status 200.
    if (!answer.type.includes('json')) throw serverError('This server does not have the languages endpoint yet — it needs a restart.');
    throw serverError('Server answered ' + answer.status + ' with nothing usable.');
  }
  if (!isOk(answer)) throw answerError(answer, 'Server answered ' + answer.status + '.');
  return answer.body;
}

export function readLanguages() {
  return call('GET');
}

// An absent default leaves the account's default as it is, so the member is
// left out of the body.
export function saveLanguages(languages, def) {
  const body = { languages: Array.isArray(languages) ? languages.map(String) : [] };
  if (def !== undefined && def !== null && def !== '') body.default = String(def);
  return call('POST', body);
}
