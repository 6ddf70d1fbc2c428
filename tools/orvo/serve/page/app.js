// orvo serve's page. Everything a device sends is put into the page as text
// (textContent), never as markup.
'use strict';

const LogRows = 500;         // rows the event log keeps
const ChartPoints = 600;     // points each device's line keeps
const ReplyWindowMs = 10000; // lines after a send that count as its replies
const Replies = 50;

const $ = (id) => document.getElementById(id);
const state = {
  mode: 'local',
  canSend: false,
  devices: new Map(),   // key -> last row from /devices
  lastId: null,         // the last event id received
  source: null,
  reconnects: 0,
  missed: 0,
  paused: false,
  pending: null,        // {keys: Set, since: ms, until: ms} while replies are awaited
  recentLines: [],      // {key, event, at}: replies may come before the send's answer
  chart: null,
  series: new Map(),    // key -> chart dataset
  chartDirty: false,
};

// The token arrives in the address's fragment (never sent to any server); it is kept
// for this tab only and taken out of the address bar.
(function takeToken() {
  const match = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem('orvo-token', decodeURIComponent(match[1]));
    history.replaceState(null, '', location.pathname + location.search);
  }
  $('send-token').value = sessionStorage.getItem('orvo-token') || '';
})();

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function keyOf(event) {
  if (event.computer !== undefined && event.device !== undefined) return event.computer + '/' + event.device;
  return event.id !== undefined ? String(event.id) : '';
}

function labelOf(key) {
  const row = state.devices.get(key);
  if (!row) return key ? (/^\d+$/.test(key) ? '#' + key : key) : '';
  if (state.mode === 'broker') return row.computer + ' ' + (row.device ?? '') + (row.id !== null ? ' #' + row.id : '');
  return '#' + row.id + (row.serial ? ' ' + row.serial : '');
}

function timeOf(ts) {
  // "2026-12-22T20:00:49.123+01:00" -> "20:00:49.123"
  const m = /T(\d\d:\d\d:\d\d(?:\.\d+)?)/.exec(ts || '');
  return m ? m[1] : (ts || '');
}

function fixed(value, digits, unit) {
  if (value === null || value === undefined) return '—';
  const sign = value > 0 ? '+' : '';
  return sign + value.toFixed(digits) + (unit ? ' ' + unit : '');
}

// ---- the device table, from GET /devices once a second and after each connection change

async function refreshDevices() {
  let body;
  try {
    const response = await fetch('/devices', { cache: 'no-store' });
    if (!response.ok) return;
    body = await response.json();
  } catch (e) {
    return;
  }
  state.mode = body.mode;
  $('mode').textContent = body.mode === 'broker' ? '— every bridge on the broker' : '— devices on this computer';
  setCanSend(body.send);
  state.devices = new Map(body.devices.map((d) => [d.key, d]));
  renderDevices(body);
  renderTargets();
}

function setCanSend(canSend) {
  if (state.canSend === canSend && $('send').dataset.ready) return;
  state.canSend = canSend;
  $('send').dataset.ready = '1';
  for (const control of $('send').elements) control.disabled = !canSend;
  $('token-help').textContent = canSend
    ? 'The token is the one orvo serve printed with its address.'
    : 'This server is read-only: it sends nothing to the devices.';
}

function stateBadge(d) {
  if (!d.connected) return el('span', 'disconnected', 'badge off');
  if (d.stale) return el('span', 'stale', 'badge stale');
  return el('span', 'live', 'badge ok');
}

function deviceRow(d) {
  const tr = el('tr');
  tr.dataset.key = d.key;
  if (!d.connected) tr.className = 'off';
  else if (d.stale) tr.className = 'stale';
  const name = state.mode === 'broker' ? (d.device ?? d.key) + (d.id !== null ? ' #' + d.id : '') : '#' + d.id;
  const cell = (col, text, className) => {
    const td = el('td', text, className);
    td.dataset.col = col;
    td.dataset.label = Labels[col];  // shown before the value where the table is stacked (a phone)
    return td;
  };
  const badge = cell('state');
  badge.append(stateBadge(d));
  if (d.stale && d.heartbeat_age_s !== null) badge.title = 'no heartbeat for ' + d.heartbeat_age_s.toFixed(0) + ' s';
  const path = cell('path', d.path ?? '—', 'path');
  if (d.path) path.title = d.path;
  const cells = [
    cell('device', name),
    badge,
    cell('heartbeat', d.heartbeat_time ? d.heartbeat_time + ' (at ' + timeOf(d.heartbeat_ts) + ')' : '—'),
    cell('offset', fixed(d.offset_ms, 1, 'ms'), 'num'),
    cell('drift', fixed(d.drift_ppm, 1, 'ppm'), 'num'),
    cell('uncertainty', d.uncertainty_ms === null ? '—' : d.uncertainty_ms.toFixed(2) + ' ms', 'num'),
    cell('rate', d.lines_per_second.toFixed(1), 'num'),
    cell('line', d.last_line ?? '—', 'text'),
    cell('since', d.connected_since ? timeOf(d.connected_since) : '—'),
    cell('usb', d.vendor && d.product ? d.vendor + ':' + d.product : '—'),
    cell('serial', d.serial ?? '—'),
    path,
  ];
  tr.append(...cells);
  return tr;
}

const Labels = {
  device: 'Device', state: 'State', heartbeat: 'Last heartbeat', offset: 'Clock offset', drift: 'Drift',
  uncertainty: '±', rate: 'Lines/s', line: 'Last line', since: 'Connected since', usb: 'Vendor:product',
  serial: 'Serial', path: 'Path',
};

function renderDevices(body) {
  const table = $('devices');
  for (const old of table.querySelectorAll('tbody')) old.remove();
  const groups = new Map();
  for (const d of body.devices) {
    const group = state.mode === 'broker' ? d.computer : '';
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(d);
  }
  const online = new Map((body.computers || []).map((c) => [c.name, c.online]));
  for (const [computer, devices] of groups) {
    const tbody = el('tbody');
    if (state.mode === 'broker') {
      tbody.dataset.computer = computer;
      const head = el('tr', null, 'group');
      const th = el('th', computer + (online.get(computer) === false ? ' — bridge offline' : ''));
      th.colSpan = 12;
      th.scope = 'rowgroup';
      head.append(th);
      tbody.append(head);
    }
    for (const d of devices) tbody.append(deviceRow(d));
    table.append(tbody);
  }
  const connected = body.devices.filter((d) => d.connected).length;
  $('device-count').textContent = body.devices.length ? '(' + connected + ' connected)' : '';
  $('no-devices').hidden = body.devices.length > 0;
}

function fillSelect(select, keys, allLabel) {
  const chosen = select.value;
  const wanted = [''].concat(keys);
  const have = Array.from(select.options).map((o) => o.value);
  if (wanted.join('\n') === have.join('\n')) return;
  select.replaceChildren();
  for (const key of wanted) {
    const option = el('option', key ? labelOf(key) : allLabel);
    option.value = key;
    select.append(option);
  }
  select.value = wanted.includes(chosen) ? chosen : '';
}

function renderTargets() {
  const all = Array.from(state.devices.keys());
  fillSelect($('send-target'), all.filter((k) => state.devices.get(k).connected), 'all devices');
  fillSelect($('log-device'), all, 'all');
}

// ---- the event stream

function setStream(text, live) {
  const p = $('stream');
  p.textContent = text;
  p.className = live ? 'live' : 'down';
}

function streamText() {
  let text = 'live';
  if (state.reconnects) text += ', reconnected ' + state.reconnects + '×';
  if (state.missed) text += ', ' + state.missed + ' events missed';
  return text;
}

function connect() {
  const url = state.lastId === null ? '/events' : '/events?after=' + state.lastId;
  const source = new EventSource(url);
  state.source = source;
  source.onopen = () => {
    if (state.everOpened) state.reconnects += 1;
    state.everOpened = true;
    setStream(streamText(), true);
  };
  source.onmessage = (message) => {
    state.lastId = Number(message.lastEventId);
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (e) {
      return;
    }
    take(event, state.lastId);
  };
  source.addEventListener('notice', (message) => {
    const notice = JSON.parse(message.data);
    if (notice.event === 'EventsMissed') {
      state.missed += notice.count;
      logNotice(notice.count + ' events missed (ids ' + notice.first + '–' + notice.last + '): more than the server keeps');
    } else if (notice.event === 'StreamRestarted') {
      logNotice('the server was restarted: events start again');
    }
    setStream(streamText(), true);
  });
  source.onerror = () => {
    setStream('reconnecting…', false);
    if (source.readyState === EventSource.CLOSED) {
      // Refused (too many streams, a restart): the browser gave up; try again later.
      setTimeout(() => { if (state.source === source) connect(); }, 3000);
    }
  };
}

function take(event, id) {
  const key = keyOf(event);
  if (event.event === 'DeviceConnected' || event.event === 'DeviceDisconnected') refreshDevices();
  if (event.event === 'HeartbeatReceived' && typeof event.offset_ms === 'number') chartPoint(key, event);
  if (event.event === 'LineReceived') {
    state.recentLines.push({ key, event, at: Date.now() });
    while (state.recentLines.length > 200 || (state.recentLines.length && state.recentLines[0].at < Date.now() - ReplyWindowMs))
      state.recentLines.shift();
    if (state.pending && state.pending.keys.has(key)) reply(key, event);
  }
  logEvent(event, key, id);
}

// ---- replies under the send box

function reply(key, event) {
  if (Date.now() > state.pending.until) {
    state.pending = null;
    return;
  }
  const li = el('li');
  li.append(el('span', timeOf(event.ts) + ' ' + labelOf(key) + ': ', 'who'), el('span', event.data, 'line'));
  li.dataset.key = key;
  $('replies').prepend(li);
  while ($('replies').children.length > Replies) $('replies').lastElementChild.remove();
}

$('send').addEventListener('submit', async (e) => {
  e.preventDefault();
  const result = $('send-result');
  const text = $('send-text').value;
  const device = $('send-target').value;
  const token = $('send-token').value.trim();
  sessionStorage.setItem('orvo-token', token);
  result.className = '';
  result.textContent = 'sending…';
  const sentAt = Date.now();
  try {
    const response = await fetch('/send', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token },
      body: JSON.stringify(device ? { text, device } : { text }),
    });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) {
      result.className = 'error';
      result.textContent = body.error || ('refused: HTTP ' + response.status);
      return;
    }
    const keys = body.sent_to || [];
    state.pending = { keys: new Set(keys), until: Date.now() + ReplyWindowMs };
    for (const line of state.recentLines)
      if (line.at >= sentAt && state.pending.keys.has(line.key)) reply(line.key, line.event);
    result.textContent = '“' + text + '” sent to ' + (keys.length === 1 ? labelOf(keys[0]) : keys.length + ' devices');
    $('send-text').select();
  } catch (err) {
    result.className = 'error';
    result.textContent = 'not sent: the server is not reachable';
  }
});

// ---- the event log

function matchesFilter(kind, key) {
  const device = $('log-device').value;
  const wanted = $('log-kind').value;
  return (!device || device === key) && (!wanted || wanted === kind);
}

function logEvent(event, key, id) {
  if (state.paused) return;
  const kind = event.event;
  const tr = el('tr');
  tr.dataset.key = key;
  tr.dataset.kind = kind;
  tr.dataset.id = id;
  let text = event.data ?? event.time ?? event.message ?? event.reason ?? '';
  if (kind === 'Diagnostic') text = (event.kind ? event.kind + ': ' : '') + text;
  if (kind === 'HeartbeatReceived' && typeof event.offset_ms === 'number')
    text += '  offset ' + fixed(event.offset_ms, 1, 'ms') + ', drift ' + fixed(event.drift_ppm, 1, 'ppm');
  tr.append(el('td', timeOf(event.ts)), el('td', key ? labelOf(key) : (event.computer ?? '')), el('td', kind),
            el('td', event.seq ?? '', 'num'), el('td', text, 'text'));
  tr.hidden = !matchesFilter(kind, key);
  const body = $('log').tBodies[0];
  body.prepend(tr);
  while (body.rows.length > LogRows) body.lastElementChild.remove();
}

function logNotice(text) {
  const tr = el('tr', null, 'notice');
  const td = el('td', text);
  td.colSpan = 5;
  tr.append(td);
  $('log').tBodies[0].prepend(tr);
}

function applyFilter() {
  for (const tr of $('log').tBodies[0].rows) {
    if (tr.classList.contains('notice')) continue;
    tr.hidden = !matchesFilter(tr.dataset.kind, tr.dataset.key);
  }
}
$('log-device').addEventListener('change', applyFilter);
$('log-kind').addEventListener('change', applyFilter);
$('log-pause').addEventListener('click', () => {
  state.paused = !state.paused;
  $('log-pause').setAttribute('aria-pressed', String(state.paused));
  $('log-pause').textContent = state.paused ? 'Resume' : 'Pause';
  $('log-info').textContent = state.paused ? 'paused: new events are not listed' : '';
});

// ---- the clock chart

const Colours = ['#0b57d0', '#b3261e', '#1b7f3b', '#8a5a00', '#6f2da8', '#00796b', '#c2185b', '#455a64'];

function setUpChart() {
  if (typeof window.Chart !== 'function') {
    $('chart-missing').hidden = false;
    return;
  }
  const ticks = { color: getComputedStyle(document.body).color };
  state.chart = new window.Chart($('clock-chart'), {
    type: 'scatter',
    data: { datasets: [] },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      showLine: true,
      elements: { point: { radius: 0 }, line: { borderWidth: 2 } },
      scales: {
        x: { type: 'linear', ticks: { ...ticks, maxTicksLimit: 6,
             callback: (v) => new Date(v).toTimeString().slice(0, 8) } },
        y: { ticks, title: { display: true, text: 'ms', color: ticks.color } },
      },
      plugins: { legend: { labels: { color: ticks.color } } },
    },
  });
}

function chartPoint(key, event) {
  if (!state.chart) return;
  let series = state.series.get(key);
  if (!series) {
    const colour = Colours[state.series.size % Colours.length];
    series = { label: labelOf(key), data: [], borderColor: colour, backgroundColor: colour };
    state.series.set(key, series);
    state.chart.data.datasets.push(series);
  }
  series.data.push({ x: Date.parse(event.ts), y: event.offset_ms });
  if (series.data.length > ChartPoints) series.data.shift();
  state.chartDirty = true;
}

setInterval(() => {
  if (!state.chart || !state.chartDirty) return;
  state.chartDirty = false;
  state.chart.update('none');
}, 1000);

// ---- start

window.addEventListener('DOMContentLoaded', () => {
  setUpChart();
  refreshDevices().then(connect);
  setInterval(refreshDevices, 1000);
});
