// Orvik Update Centre: the page's logic. Service calls are POSTs to
// /UpdateServiceProxySkeleton/<operation>.svc answered with the update service's reply as JSON; events
// arrive on the web socket /UpdateServiceProxySkeleton/allEvents.ws as JSON frames {"event":{...}}.
// In that JSON every key is lower case, every value a string, an empty element {} and a list of one item
// an object, so the readers below (text, list) smooth those shapes out.
'use strict';

const SERVICE = '/UpdateServiceProxySkeleton/';
const HISTORY_PAGE = 5;
// The agent sends a control event every 10 seconds; silence for longer means the connection is gone.
const EVENT_SILENCE_MS = 25000;
const NO_SESSION = '1';
const EULA_NOT_ACCEPTED = '5';

const ui = {
  session: '',
  strings: {},
  items: new Map(),
  // The values in force, by key; installMode decides whether installs ask first.
  settings: new Map(),
  hidden: new Map(),
  historyFrom: 0,
  historyTotal: 0,
  eulaAccepted: false,
  socket: null,
  reconnectDelay: 1000,
  silenceTimer: 0,
  refreshTimer: 0,
};

const $ = (id) => document.getElementById(id);

// ---- JSON readers ----

function text(value) {
  return typeof value === 'string' ? value : '';
}

function list(container, key) {
  if (!container || typeof container !== 'object') return [];
  const value = container[key];
  if (value === undefined || value === null || typeof value !== 'object') return [];
  if (Array.isArray(value)) return value;
  return Object.keys(value).length ? [value] : [];
}

function flag(value) {
  return text(value) === 'true';
}

// ---- texts ----

function t(key, values) {
  let result = ui.strings[key] !== undefined ? ui.strings[key] : key;
  for (const [name, value] of Object.entries(values || {})) result = result.split('{' + name + '}').join(value);
  return result;
}

// A text in one of its plural forms for the page's language: KEY.one, KEY.other and so on, with
// {count} written as a local number.
function tn(key, count, values) {
  const form = key + '.' + new Intl.PluralRules(pageLocale()).select(count);
  return t(ui.strings[form] !== undefined ? form : key + '.other', Object.assign({ count: formatNumber(count) }, values));
}

function translatePage() {
  for (const element of document.querySelectorAll('[data-t]')) {
    const key = element.getAttribute('data-t');
    if (ui.strings[key] !== undefined) element.textContent = ui.strings[key];
  }
  for (const element of document.querySelectorAll('[data-t-label]')) {
    element.setAttribute('aria-label', t(element.getAttribute('data-t-label')));
  }
  document.title = t('title');
}

async function loadManifest() {
  try {
    const reply = await fetch('UXManifest.xml', { cache: 'no-cache' });
    if (!reply.ok) return null;
    const xml = new DOMParser().parseFromString(await reply.text(), 'application/xml');
    const field = (node, name) => (node.getElementsByTagName(name)[0] || {}).textContent || '';
    const locales = [...xml.getElementsByTagName('Item')].map((item) => ({
      code: field(item, 'ISOCode'),
      language: field(item, 'Language'),
      file: field(item, 'ResourceFileName'),
    }));
    return { version: field(xml, 'Version'), locales };
  } catch (error) {
    return null;
  }
}

async function loadStrings(file) {
  try {
    const reply = await fetch(file, { cache: 'no-cache' });
    return reply.ok ? await reply.json() : {};
  } catch (error) {
    return {};
  }
}

async function setupLocales() {
  const manifest = (await loadManifest()) || { version: '', locales: [] };
  if (!manifest.locales.length) manifest.locales.push({ code: 'en-GB', language: 'English', file: 'strings-en-GB.json' });
  const select = $('locale');
  select.textContent = '';
  for (const locale of manifest.locales) select.append(new Option(locale.language, locale.code));
  const stored = localStorage.getItem('ux.locale');
  const browser = manifest.locales.find((locale) => navigator.language && locale.code.startsWith(navigator.language.slice(0, 2)));
  const chosen = manifest.locales.find((locale) => locale.code === stored) || browser || manifest.locales[0];
  select.value = chosen.code;
  // The first locale is the complete one; others translate what they can.
  ui.strings = Object.assign({}, await loadStrings(manifest.locales[0].file),
    chosen === manifest.locales[0] ? {} : await loadStrings(chosen.file));
  document.documentElement.lang = chosen.code;
  translatePage();
  $('ui-version').textContent = manifest.version ? t('version', { version: manifest.version }) : '';
  select.onchange = () => {
    localStorage.setItem('ux.locale', select.value);
    location.reload();
  };
}

// ---- service calls ----

// message: what the service or the agent said, as it said it; code: the service's status code, if any.
class CallError extends Error {
  constructor(operation, message, code) {
    super(message);
    this.operation = operation;
    this.code = code;
  }
}

// What went wrong, in words, from any of the documents an error reply can carry.
function errorMessage(data, body, status) {
  if (data && data.response && data.response.status) {
    return [text(data.response.status.statusmessage), text(data.response.status.statuscode)];
  }
  if (data && data.status) return [text(data.status.statusmessage) || t('error.unexpected'), text(data.status.statuscode)];
  if (data && data.http) return [text(data.http.error), ''];
  if (body) {
    // A page or plain text instead of a service reply: show its words, not its markup.
    const words = body.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 160);
    return [t('error.agentSaid', { text: words || String(status) }), ''];
  }
  return [t('error.empty', { status: String(status) }), ''];
}

async function post(operation, parameters) {
  const body = new URLSearchParams(Object.assign({ uiSessionId: ui.session }, parameters || {}));
  let reply;
  try {
    reply = await fetch(SERVICE + operation + '.svc', { method: 'POST', body, cache: 'no-store' });
  } catch (error) {
    throw new CallError(operation, t('error.unreachable'), '');
  }
  const raw = await reply.text();
  let data = null;
  try {
    data = raw ? JSON.parse(raw) : null;
  } catch (error) {
    data = null;
  }
  if (reply.status === 200 && data && data.response && text(data.response.status && data.response.status.statuscode) === '0') {
    return data.response;
  }
  const [message, code] = errorMessage(data, raw, reply.status);
  throw new CallError(operation, message, code);
}

async function call(operation, parameters) {
  try {
    return await post(operation, parameters);
  } catch (error) {
    // The service forgets sessions when the agent restarts: open a new one and try once more.
    if (error.code !== NO_SESSION || operation === 'init') throw error;
    await openSession();
    return post(operation, parameters);
  }
}

async function openSession() {
  ui.session = '';
  const response = await post('init', { domId: 'ux-main' });
  ui.session = text(response.session && response.session.uisessionid);
}

// A status code the page knows is said in the page's language; the service's own words stay beside it
// as the detail, since they may name more (which update, which value).
function showError(error) {
  const action = t('op.' + (error.operation || 'unknown'));
  const known = 'error.code.' + error.code;
  const message = error.code && ui.strings[known] !== undefined ? t(known) : error.message;
  $('error-text').textContent = t('error.failed', { action, message });
  const detail = message !== error.message && error.message ? t('error.detail', { text: error.message }) : '';
  $('error-detail').textContent = detail;
  $('error-detail').hidden = !detail;
  $('error').hidden = false;
}

function clearError() {
  $('error').hidden = true;
  $('error-text').textContent = '';
  $('error-detail').textContent = '';
}

// Runs a call for a person's action; its failure is shown, not thrown.
async function act(operation, parameters, after) {
  try {
    const response = await call(operation, parameters);
    clearError();
    if (after) await after(response);
    return response;
  } catch (error) {
    if (!(error instanceof CallError)) throw error;
    showError(error);
    if (error.code === EULA_NOT_ACCEPTED) {
      ui.eulaDeclined = false;
      showEula();
    }
    return null;
  }
}

// ---- formatting ----

// Numbers, sizes, percentages and dates are written as the page's language writes them.
function pageLocale() {
  return document.documentElement.lang || 'en-GB';
}

function formatNumber(value, digits = 0) {
  return new Intl.NumberFormat(pageLocale(), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);
}

function formatPercent(percent) {
  return new Intl.NumberFormat(pageLocale(), { style: 'percent', maximumFractionDigits: 0 }).format(percent / 100);
}

// Sizes count in units of 1024, one decimal for megabytes.
const SIZE_UNITS = [[1024 * 1024, 'megabyte', 1], [1024, 'kilobyte', 0], [1, 'byte', 0]];

function sizeUnit(bytes) {
  return SIZE_UNITS.find(([factor]) => bytes >= factor) || SIZE_UNITS[SIZE_UNITS.length - 1];
}

function formatSize(bytes) {
  const value = Number(bytes) || 0;
  const [factor, unit, digits] = sizeUnit(value);
  return new Intl.NumberFormat(pageLocale(), {
    style: 'unit', unit, unitDisplay: 'short', minimumFractionDigits: digits, maximumFractionDigits: digits,
  }).format(value / factor);
}

// "20.8 of 52.0 MB": the part done as a bare number in the unit of the whole.
function formatSizeDone(done, size) {
  const [factor, , digits] = sizeUnit(Number(size) || 0);
  return formatNumber((Number(done) || 0) / factor, digits);
}

function formatTime(iso) {
  if (!iso) return t('never');
  const date = new Date(iso);
  return isNaN(date) ? iso : new Intl.DateTimeFormat(pageLocale(), { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

// A release date is a calendar day ("2026-12-01"), the same day wherever the page is read.
function formatDay(day) {
  const date = new Date(day + 'T00:00:00Z');
  return !day || isNaN(date) ? day : new Intl.DateTimeFormat(pageLocale(), { dateStyle: 'medium', timeZone: 'UTC' }).format(date);
}

// label: the visible text; valueText: what a screen reader says for the value (it names the update, as
// several bars may move at once and a value change is announced without the bar's name).
function setProgress(element, percent, label, valueText) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  element.setAttribute('aria-valuenow', String(value));
  element.setAttribute('aria-valuetext', valueText !== undefined ? valueText : formatPercent(value));
  element.querySelector('.bar').style.width = value + '%';
  element.querySelector('.label').textContent = label !== undefined ? label : formatPercent(value);
}

function makeProgress() {
  const progress = document.createElement('div');
  progress.className = 'progress';
  progress.setAttribute('role', 'progressbar');
  progress.setAttribute('aria-valuemin', '0');
  progress.setAttribute('aria-valuemax', '100');
  progress.innerHTML = '<div class="track"><div class="bar"></div></div><span class="label" aria-hidden="true"></span>';
  return progress;
}

// ---- status ----

function renderStatus(response) {
  const content = response.statuscontent || {};
  const state = text(content.servicestate) || 'idle';
  $('status-state').textContent = t('state.' + state);
  $('agent-status').textContent = t('agent.' + state);
  $('agent-status').dataset.state = state;
  const result = text(content.lastcheckresult);
  $('status-last-check').textContent = result === 'never' || !result ? t('never')
    : formatTime(text(content.lastcheck)) + ' (' + t('result.' + result) + ')';
  $('status-next-check').textContent = text(content.nextcheck) ? formatTime(text(content.nextcheck)) : t('none');
  $('status-available').textContent = formatNumber(Number(text(content.availablecount)) || 0);
  $('status-installed').textContent = formatNumber(Number(text(content.installedcount)) || 0);
  ui.eulaAccepted = flag(content.eulaaccepted);
  $('status-eula').textContent = ui.eulaAccepted ? t('eula.accepted') : t('eula.notAccepted');
  $('status-reminder').textContent = text(content.remindat) ? formatTime(text(content.remindat)) : t('none');
  $('restart-note').hidden = !flag(content.restartrequired);
  showChecking(state === 'checking', text(content.checkpercent));
  renderItems(list(response.updates, 'update'), list(response.hiddenupdates, 'update'));
  // The panel follows the service's answer, so a read that overlapped the person's decision cannot
  // leave it showing.
  if (ui.eulaAccepted) $('eula').hidden = true;
  else if (!ui.eulaDeclined) showEula();
}

function showChecking(running, percent) {
  $('check').disabled = running;
  $('check-cancel').hidden = !running;
  const bar = $('check-progress');
  bar.hidden = !running;
  if (running) {
    const shown = t('check.progress', { percent: formatPercent(Number(percent) || 0) });
    setProgress(bar, percent, shown, shown);
  }
}

// Reads that overlap may answer out of order; only the answer to the latest one is shown.
const latest = { status: 0, history: 0 };

async function refreshStatus() {
  const ticket = ++latest.status;
  // Roll back is offered only where the service says it can (PackageKit cannot roll back).
  const [response, rollback] = await Promise.all([
    call('getStatusContent'),
    call('functionEnable', { target: 'rollback' }).catch(() => null),
  ]);
  if (ticket !== latest.status) return;
  const rollbackFunction = rollback && rollback.functions && rollback.functions.function;
  // Disabled with an installed update means the service cannot roll back; with none, nothing to say.
  const installed = Number(text(response.statuscontent && response.statuscontent.installedcount)) > 0;
  ui.rollbackAllowed = !rollbackFunction || flag(rollbackFunction.enabled) || !installed;
  renderStatus(response);
}

// Several events in a row ask for one refresh.
function scheduleRefresh() {
  clearTimeout(ui.refreshTimer);
  ui.refreshTimer = setTimeout(() => {
    refreshStatus().catch(showError);
    refreshHistory().catch(showError);
  }, 150);
}

// ---- licence ----

async function showEula() {
  if (!$('eula').hidden) return;
  $('eula').hidden = false;
  try {
    const response = await call('getEulaStatus');
    $('eula-text').textContent = text(response.eula && response.eula.text);
  } catch (error) {
    showError(error);
  }
}

// ---- updates ----

const ACTIONS = [
  ['download', 'startDownload', ['available']],
  ['downloadInstall', 'downloadAndInstall', ['available']],
  ['pause', 'pauseDownload', ['downloading']],
  ['resume', 'resumeDownload', ['paused']],
  ['cancel', 'cancelDownload', ['downloading', 'paused']],
  ['install', 'install', ['downloaded']],
  ['rollback', 'rollback', ['installed']],
  ['hide', 'hideUpdate', ['available']],
];

function buildCard(item) {
  const card = document.createElement('li');
  card.className = 'update';
  card.dataset.updateId = text(item.id);
  card.innerHTML =
    '<div class="head"><span class="severity"></span><h3 class="title"></h3><span class="state"></span></div>' +
    '<div class="meta"><span class="versions"></span> · <span class="size"></span> · <span class="date"></span></div>' +
    '<details class="more"><summary></summary><p class="description"></p><p class="restart"></p></details>' +
    '<p class="notice"><span class="notice-text"></span> <button type="button" class="link" data-action="dismiss"></button></p>' +
    '<div class="buttons"></div>';
  card.querySelector('.head').after(makeProgress());
  card.querySelector('summary').textContent = t('item.details');
  const buttons = card.querySelector('.buttons');
  for (const [name, operation] of ACTIONS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.action = name;
    button.textContent = t('action.' + name);
    if (name === 'download' || name === 'install') button.className = 'primary';
    button.onclick = () => confirmedItemAction(button, name, card.dataset.updateId, operation);
    buttons.append(button);
  }
  const dismiss = card.querySelector('[data-action="dismiss"]');
  dismiss.textContent = t('dismiss');
  dismiss.onclick = () => itemAction(card.dataset.updateId, 'cancelStatus');
  return card;
}

function updateCard(card, item) {
  const state = text(item.state);
  card.dataset.state = state;
  card.querySelector('.severity').textContent = t('severity.' + text(item.severity));
  card.querySelector('.severity').dataset.severity = text(item.severity);
  card.querySelector('.title').textContent = text(item.title);
  card.querySelector('.state').textContent = t('item.' + state);
  const installed = text(item.installedversion);
  card.querySelector('.versions').textContent = state === 'installed'
    ? t('item.installedVersion', { version: text(item.version) })
    : installed ? t('item.upgrade', { from: installed, to: text(item.version) }) : t('item.new', { version: text(item.version) });
  card.querySelector('.size').textContent = formatSize(item.size);
  card.querySelector('.date').textContent = formatDay(text(item.releasedate));
  card.querySelector('.description').textContent = text(item.description);
  card.querySelector('.restart').textContent = flag(item.requiresrestart) ? t('item.needsRestart') : '';
  const notice = text(item.notice);
  card.querySelector('.notice').hidden = !notice;
  card.querySelector('.notice-text').textContent = notice;
  const progress = card.querySelector('.progress');
  progress.setAttribute('aria-label', text(item.title));
  const moving = ['downloading', 'paused', 'installing'].includes(state);
  progress.hidden = !moving;
  if (moving) setItemProgress(card, item);
  for (const [name, , states] of ACTIONS) {
    card.querySelector('[data-action="' + name + '"]').hidden =
      !states.includes(state) || (name === 'rollback' && ui.rollbackAllowed === false);
  }
}

function setItemProgress(card, item) {
  const state = text(item.state) || card.dataset.state;
  const kind = state === 'installing' ? 'installing' : state === 'paused' ? 'paused' : 'downloading';
  const values = {
    title: text(item.title),
    percent: formatPercent(Number(text(item.percent)) || 0),
    done: formatSizeDone(item.bytesdone, item.size),
    size: formatSize(item.size),
  };
  setProgress(card.querySelector('.progress'), text(item.percent), t('progress.' + kind, values),
    t('progress.value.' + kind, values));
}

function renderItems(items, hidden) {
  const list = $('updates');
  const seen = new Set();
  for (const item of items) {
    const id = text(item.id);
    seen.add(id);
    let card = list.querySelector('[data-update-id="' + CSS.escape(id) + '"]');
    if (!card) {
      card = buildCard(item);
      list.append(card);
    }
    ui.items.set(id, item);
    updateCard(card, item);
  }
  for (const card of [...list.children]) {
    if (!seen.has(card.dataset.updateId)) {
      ui.items.delete(card.dataset.updateId);
      card.remove();
    }
  }
  $('updates-empty').hidden = items.length > 0;

  const hiddenList = $('hidden-updates');
  hiddenList.textContent = '';
  for (const item of hidden) {
    const row = document.createElement('li');
    row.className = 'hidden-item';
    row.dataset.updateId = text(item.id);
    const title = document.createElement('span');
    title.textContent = text(item.title) + ' ' + text(item.version);
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.action = 'unhide';
    button.textContent = t('action.unhide');
    button.onclick = () => itemAction(text(item.id), 'unhideUpdate');
    row.append(title, ' ', button);
    hiddenList.append(row);
  }
  $('hidden-summary').textContent = tn('hidden.count', hidden.length);
  $('hidden-panel').hidden = hidden.length === 0;
}

// ---- confirmation ----

// Install, download-and-install and roll back change the computer: the person sees what will happen
// first, unless they chose to have downloads installed automatically (a roll back always asks).
const CONFIRMED = {
  install: (mode) => mode !== 'automatic',
  downloadInstall: (mode) => mode !== 'automatic',
  rollback: () => true,
};

async function confirmedItemAction(button, name, id, operation) {
  const asks = CONFIRMED[name] && CONFIRMED[name](ui.settings.get('installMode'));
  if (asks && !(await confirmAction(button, name, ui.items.get(id) || {}))) return;
  await itemAction(id, operation);
}

// Opens the dialog for one action on one update; resolves true when the person confirms. Escape or
// Cancel resolve false. Focus starts on Cancel and goes back to the button that asked.
function confirmAction(opener, name, item) {
  const dialog = $('confirm');
  const installed = text(item.installedversion);
  const change = name === 'rollback'
    ? { from: installed || text(item.version), to: text(item.previousversion) }
    : { from: installed, to: text(item.version) };
  $('confirm-title').textContent = t('confirm.' + name, { title: text(item.title) });
  $('confirm-text').textContent = change.from ? t('confirm.change', change) : t('confirm.new', change);
  $('confirm-size').textContent = t('confirm.size', { size: formatSize(item.size) });
  $('confirm-ok').textContent = t('action.' + name);
  dialog.returnValue = '';
  dialog.showModal();
  $('confirm-cancel').focus();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      if (opener.isConnected && !opener.hidden) opener.focus();
      resolve(dialog.returnValue === 'ok');
    }, { once: true });
  });
}

async function itemAction(id, operation) {
  await act(operation, { updateId: id }, async (response) => {
    const card = $('updates').querySelector('[data-update-id="' + CSS.escape(id) + '"]');
    if (card && response.update) updateCard(card, response.update);
    scheduleRefresh();
  });
}

// ---- settings ----

// What a setting accepts comes from the service's own reply ("allowed": "1-168" or "manual,automatic"),
// the same text it answers a wrong value with, so the page checks against the service's bounds and
// keeps no numbers of its own.
function allowedValues(allowed) {
  const range = /^(-?\d+)-(-?\d+)$/.exec(allowed);
  if (range) return { low: Number(range[1]), high: Number(range[2]) };
  return { choices: allowed.split(',').map((choice) => choice.trim()).filter(Boolean) };
}

async function loadSettings() {
  const response = await call('getUpdateSetting', { key: '' });
  const settings = list(response.settings, 'setting');
  for (const setting of settings) ui.settings.set(text(setting.key), text(setting.value));
  renderSettings(settings);
}

// Why a number field's value cannot be saved, from the browser's own check against min, max and step.
function settingProblem(input, rule) {
  const validity = input.validity;
  if (validity.valid) return '';
  const bounds = { low: formatNumber(rule.low), high: formatNumber(rule.high) };
  if (validity.valueMissing || validity.badInput) return t('setting.notNumber', bounds);
  if (validity.stepMismatch) return t('setting.notWhole', bounds);
  return t('setting.outOfRange', bounds);
}

function renderSettings(settings) {
  const container = $('settings');
  container.textContent = '';
  for (const setting of settings) {
    const key = text(setting.key);
    const rule = allowedValues(text(setting.allowed));
    const row = document.createElement('form');
    row.className = 'setting';
    row.noValidate = true;
    const label = document.createElement('label');
    label.htmlFor = 'setting-' + key;
    label.textContent = t('setting.' + key) !== 'setting.' + key ? t('setting.' + key) : text(setting.description);
    let input;
    if (rule.choices) {
      input = document.createElement('select');
      for (const choice of rule.choices) {
        const shown = t('choice.' + choice);
        input.append(new Option(shown !== 'choice.' + choice ? shown : choice, choice));
      }
    } else {
      input = document.createElement('input');
      input.type = 'number';
      input.min = String(rule.low);
      input.max = String(rule.high);
      input.step = '1';
      input.required = true;
    }
    input.id = 'setting-' + key;
    input.name = key;
    input.value = text(setting.value);
    const hint = document.createElement('span');
    hint.className = 'hint';
    hint.id = 'setting-' + key + '-hint';
    hint.textContent = rule.choices ? '' : t('setting.range', { low: formatNumber(rule.low), high: formatNumber(rule.high) });
    if (!rule.choices) input.setAttribute('aria-describedby', hint.id);
    const save = document.createElement('button');
    save.type = 'submit';
    save.dataset.action = 'save';
    save.textContent = t('settings.save');
    const saved = document.createElement('span');
    saved.className = 'saved-note';
    saved.setAttribute('role', 'status');
    const problem = document.createElement('p');
    problem.className = 'invalid-note';
    problem.id = 'setting-' + key + '-problem';
    problem.hidden = true;
    const markInvalid = (reason) => {
      problem.textContent = reason;
      problem.hidden = !reason;
      if (reason) {
        input.setAttribute('aria-invalid', 'true');
        input.setAttribute('aria-describedby', problem.id + ' ' + hint.id);
      } else {
        input.removeAttribute('aria-invalid');
        if (!rule.choices) input.setAttribute('aria-describedby', hint.id);
      }
    };
    input.oninput = () => {
      saved.textContent = '';
      markInvalid('');
    };
    // Enter in the field submits its form, as the Save button does.
    row.onsubmit = (event) => {
      event.preventDefault();
      const reason = rule.choices ? '' : settingProblem(input, rule);
      markInvalid(reason);
      if (reason) {
        input.focus();
        return;
      }
      act('setUpdateSetting', { key, value: input.value }, (reply) => {
        const value = text(reply.setting && reply.setting.value);
        input.value = value;
        ui.settings.set(key, value);
        saved.textContent = t('settings.saved');
        flash(row);
      });
    };
    row.append(label, input, hint, save, saved, problem);
    container.append(row);
  }
}

function flash(element) {
  element.classList.add('saved');
  setTimeout(() => element.classList.remove('saved'), 1200);
}

// ---- history ----

async function refreshHistory() {
  const ticket = ++latest.history;
  const response = await call('getActionHistory', {
    from: String(ui.historyFrom),
    count: String(HISTORY_PAGE),
    filter: $('history-filter').value,
    sort: $('history-sort').value,
  });
  if (ticket !== latest.history) return;
  const page = response.actionhistory || {};
  ui.historyTotal = Number(text(page.total)) || 0;
  ui.historyFrom = Number(text(page.from)) || 0;
  const rows = $('history-rows');
  rows.textContent = '';
  for (const action of list(response.actions, 'action')) {
    const row = document.createElement('tr');
    row.dataset.type = text(action.type);
    const cells = [
      formatTime(text(action.time)),
      t('type.' + text(action.type)),
      [text(action.title), text(action.version)].filter(Boolean).join(' '),
      t('result.' + text(action.result)),
      text(action.details),
    ];
    for (const value of cells) {
      const cell = document.createElement('td');
      cell.textContent = value;
      row.append(cell);
    }
    rows.append(row);
  }
  const shown = Number(text(page.count)) || 0;
  $('history-range').textContent = ui.historyTotal === 0 ? t('history.nothing')
    : tn('history.range', ui.historyTotal, { first: formatNumber(ui.historyFrom + 1), last: formatNumber(ui.historyFrom + shown) });
  $('history-prev').disabled = ui.historyFrom === 0;
  $('history-next').disabled = ui.historyFrom + shown >= ui.historyTotal;
}

function historyAction(from) {
  ui.historyFrom = Math.max(0, from);
  refreshHistory().then(clearError, showError);
}

// ---- events ----

function setEventStatus(state) {
  const element = $('event-status');
  element.dataset.state = state;
  element.textContent = t('events.' + state);
}

function connectEvents() {
  const socket = new WebSocket('ws://' + location.host + SERVICE + 'allEvents.ws');
  ui.socket = socket;
  setEventStatus(ui.reconnecting ? 'reconnecting' : 'connecting');
  socket.onopen = () => {
    ui.reconnectDelay = 1000;
    setEventStatus('live');
    watchSilence(socket);
    // Events published while the page was not connected are lost: read the state again.
    if (ui.reconnecting) scheduleRefresh();
    ui.reconnecting = false;
  };
  socket.onmessage = (message) => {
    watchSilence(socket);
    let data;
    try {
      data = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (data && data.event) handleEvent(data.event);
  };
  socket.onclose = () => {
    if (ui.socket !== socket) return;
    clearTimeout(ui.silenceTimer);
    ui.reconnecting = true;
    setEventStatus('lost');
    setTimeout(connectEvents, ui.reconnectDelay);
    ui.reconnectDelay = Math.min(ui.reconnectDelay * 2, 10000);
  };
}

function watchSilence(socket) {
  clearTimeout(ui.silenceTimer);
  ui.silenceTimer = setTimeout(() => socket.close(), EVENT_SILENCE_MS);
}

function handleEvent(event) {
  const type = text(event.type);
  const card = (id) => $('updates').querySelector('[data-update-id="' + CSS.escape(id) + '"]');
  switch (type) {
    case 'Control':
      break;
    case 'CheckProgress':
      showChecking(true, text(event.percent));
      $('agent-status').textContent = t('agent.checking');
      $('agent-status').dataset.state = 'checking';
      break;
    case 'CheckFinished':
      showChecking(false, '0');
      scheduleRefresh();
      break;
    case 'DownloadProgress':
    case 'InstallProgress': {
      const element = card(text(event.updateitemid));
      if (element) {
        element.querySelector('.progress').hidden = false;
        setItemProgress(element, Object.assign({}, ui.items.get(text(event.updateitemid)) || {}, event));
      }
      break;
    }
    case 'ItemStateChanged': {
      const element = card(text(event.updateitemid));
      if (element && event.update && !flag(event.update.hidden)) {
        ui.items.set(text(event.updateitemid), event.update);
        updateCard(element, event.update);
      }
      scheduleRefresh();
      break;
    }
    case 'SettingChanged': {
      // Another window changed it; a value being edited here stays as typed.
      ui.settings.set(text(event.key), text(event.value));
      const input = document.getElementById('setting-' + text(event.key));
      if (input && document.activeElement !== input) input.value = text(event.value);
      scheduleRefresh();
      break;
    }
    case 'EulaChanged':
      scheduleRefresh();
      break;
    default:
      break;
  }
}

// ---- start ----

function wire() {
  $('error-close').onclick = clearError;
  $('check').onclick = () => act('checkForUpdates', {}, (response) => {
    showChecking(true, text(response.check && response.check.percent));
  });
  $('check-cancel').onclick = () => act('cancelCheckForUpdates', {}, scheduleRefresh);
  $('remind').onclick = () => act('remindLater', {}, scheduleRefresh);
  $('eula-show').onclick = () => showEula();
  $('eula-accept').onclick = () => act('setEulaStatus', { accepted: 'true' }, () => {
    $('eula').hidden = true;
    scheduleRefresh();
  });
  $('eula-decline').onclick = () => act('setEulaStatus', { accepted: 'false' }, () => {
    ui.eulaDeclined = true;
    $('eula').hidden = true;
    scheduleRefresh();
  });
  $('history-filter').onchange = () => historyAction(0);
  $('history-sort').onchange = () => historyAction(0);
  $('history-prev').onclick = () => historyAction(ui.historyFrom - HISTORY_PAGE);
  $('history-next').onclick = () => historyAction(ui.historyFrom + HISTORY_PAGE);
  // Leaving the page ends its session, so that the service does not keep it.
  window.addEventListener('pagehide', () => {
    if (ui.session) navigator.sendBeacon(SERVICE + 'quit.svc', new URLSearchParams({ uiSessionId: ui.session }));
  });
  document.addEventListener('visibilitychange', () => {
    if (ui.session) call('uinotify', { uimode: document.hidden ? 'hidden' : 'visible' }).catch(() => {});
  });
}

async function start() {
  await setupLocales();
  wire();
  setEventStatus('connecting');
  connectEvents();
  // The agent holds a call until the update service answers, which it never does when none is attached.
  const waiting = setTimeout(() => {
    $('agent-status').textContent = t('agent.waiting');
    $('agent-status').dataset.state = 'connecting';
  }, 5000);
  try {
    await openSession();
    clearTimeout(waiting);
    await Promise.all([refreshStatus(), loadSettings(), refreshHistory()]);
    document.body.dataset.ready = 'true';
  } catch (error) {
    clearTimeout(waiting);
    if (!(error instanceof CallError)) throw error;
    showError(error);
    $('agent-status').textContent = t('agent.unreachable');
    $('agent-status').dataset.state = 'error';
  }
}

start();
