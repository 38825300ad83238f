// The dashboard of vantrel serve: one card per port, a chart of each port's power and the chip's
// event log, kept current from the server's two event streams. Plain script, no build step; the
// server sends a strict Content-Security-Policy, so everything is built here with DOM calls and
// nothing is evaluated from text.
'use strict';

(() => {
  const STATES = ['off', 'empty', 'detecting', 'classified', 'powered', 'fault'];
  const MAX_EVENTS = 200;
  // A row of the log counts the same event again within this time instead of adding a row.
  const REPEAT_WINDOW_S = 120;
  // The chip's supply events, as the alarm banner names them.
  const ALARM_TEXT = {
    over_temp: 'Over-temperature',
    vpwr_uvlo: 'Supply under-voltage (VPWR)',
    vdd_uvlo_fail: 'Logic supply failed (VDD)',
    vdd_uvlo_warn: 'Logic supply low (VDD)',
    oss: 'Emergency shutdown (OSS)',
    port12_pcut: '4-pair power cut, pair 1-2',
    port34_pcut: '4-pair power cut, pair 3-4',
  };
  // Why a port is off, from the port's own fault or the supply event that turned it off.
  const FAULT_TEXT = {
    pcut_fault: 'cut: overload',
    ilim_fault: 'cut: current limit',
    start_fault: 'start refused',
    power_on_fault: 'power-on refused',
    over_temp: 'off: over-temperature',
    vpwr_uvlo: 'off: supply under-voltage',
    vdd_uvlo_fail: 'off: logic supply failed',
    vdd_uvlo_warn: 'off: logic supply low',
    oss: 'off: emergency shutdown',
    port12_pcut: 'cut: 4-pair overload',
    port34_pcut: 'cut: 4-pair overload',
  };
  // Okabe and Ito's colour-blind-safe set (yellow, too pale on white, swapped for Tol's olive); ports past
  // the eighth repeat them dashed.
  const SERIES_COLOURS = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#e69f00', '#56b4e9', '#000000', '#999933'];
  // The chart takes the height the window has left below it, within these bounds, so that the page
  // fills a bench screen without scrolling.
  const CHART_MIN_HEIGHT = 260;
  const CHART_MAX_HEIGHT = 640;
  // The chip this page shows when the server serves several (?chip=0x24); without one, the first.
  const CHIP = new URLSearchParams(window.location.search).get('chip');
  // A path of the API, for this page's chip.
  function api(path) {
    if (CHIP === null) return path;
    return `${path}${path.includes('?') ? '&' : '?'}chip=${encodeURIComponent(CHIP)}`;
  }
  const SAMPLES = api('api/v1/samples');

  const $ = (id) => document.getElementById(id);

  // What the page knows; the chart is made once both the server's facts and the history are in.
  const page = {
    info: null,
    infoPending: false,    // an update of the info under way
    historyLimit: 600,
    chartPorts: [],        // the port of each chart series, in order
    data: null,            // uPlot's columns: [times, port series...]
    plot: null,
    pendingSamples: [],    // samples that came before the history, to plot after it
    cards: new Map(),      // port -> card element
    eventIds: new Set(),   // chip events already in the log
    bridgeError: null,     // the reason while the bridge is gone
    downCause: 'bridge',   // while down: the bridge is gone ('bridge') or the chip does not answer ('chip')
    lastGoodT: null,       // the server's time of the last pass that read the chip
    lostStreams: new Set(),  // the event streams now without a connection
  };

  // ---- Formatting ----

  const pad = (n, w = 2) => String(n).padStart(w, '0');

  function clockTime(t) {
    const d = new Date(t * 1000);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  }

  function number(v, digits) {
    return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—';
  }

  // "class_3" -> "Class 3", "class_5_4p_ss" -> "Class 5 4P SS" (spaces let a card wrap it); other
  // results as they come.
  function classLabel(c) {
    if (c === null || c === undefined) return '—';
    const m = /^class_(.+)$/.exec(c);
    return m ? `Class ${m[1].replace(/_/g, ' ').toUpperCase()}` : String(c);
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A figure with its unit set smaller beside it.
  function setFigure(node, value, unit) {
    node.replaceChildren(document.createTextNode(value), el('span', 'unit', unit));
  }

  // ---- Fetching ----

  async function getJson(path) {
    const response = await fetch(path, { cache: 'no-store', credentials: 'same-origin' });
    if (!response.ok) throw new Error(`${path}: ${response.status} ${response.statusText}`);
    return response.json();
  }

  // Retries until the server answers: the page may be opened while the server is restarting.
  async function getJsonPatiently(path) {
    for (let wait = 1000; ; wait = Math.min(wait * 2, 10000)) {
      try {
        return await getJson(path);
      } catch (err) {
        console.warn(String(err));
        await new Promise((resolve) => setTimeout(resolve, wait));
      }
    }
  }

  // An EventSource reconnects by itself after a dropped connection, but gives up for good on an
  // answer that is not an event stream (a server restarting, a proxy's error page): open it again.
  function stream(path, handlers) {
    const source = new EventSource(path);
    for (const [name, handler] of Object.entries(handlers)) {
      source.addEventListener(name, (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch (err) {
          console.warn(`${path}: ${err}`);
          return;
        }
        handler(data);
      });
    }
    source.addEventListener('open', () => setStreamLost(path, false));
    source.addEventListener('error', () => {
      setStreamLost(path, true);
      if (source.readyState === EventSource.CLOSED) setTimeout(() => stream(path, handlers), 3000);
    });
  }

  // ---- Header and banner ----

  function showInfo(info) {
    const bridge = info.bridge;
    $('bridge').textContent = bridge ? `${bridge.kind} ${bridge.serial}`.trim() : 'none';
    $('model').textContent = info.model || '—';
    const hex = (a) => `0x${a.toString(16).padStart(2, '0')}`;
    const chips = Array.isArray(info.chips) ? info.chips : [];
    if (chips.length > 1) {
      // Each chip served, this page's marked: the others a click away, each on a page of its own.
      const links = chips.map((c) => {
        const label = `${hex(c.address)}${c.model ? ` ${c.model}` : ''}`;
        if (c.address === info.address) {
          const here = el('strong', 'chip-here', label);
          here.setAttribute('aria-current', 'page');
          return here;
        }
        const a = el('a', 'chip-link', label);
        a.href = `?chip=${hex(c.address)}`;
        return a;
      });
      $('address').replaceChildren(...links.flatMap((n, i) => (i === 0 ? [n] : [document.createTextNode(' · '), n])));
    } else {
      $('address').textContent = typeof info.address === 'number' ? hex(info.address) : '—';
    }
    document.title = info.model ? `vantrel serve · ${info.model}` : 'vantrel serve';
  }

  // The facts of a page opened before the server first read the chip, once it has.
  function refreshInfo() {
    if (page.infoPending) return;
    page.infoPending = true;
    getJson(api('api/v1/info'))
      .then((info) => {
        page.info = info;
        showInfo(info);
      })
      .catch((err) => console.warn(String(err)))
      .finally(() => { page.infoPending = false; });
  }

  function showBanner() {
    const banner = $('banner');
    if (page.lostStreams.size > 0) {
      banner.textContent = 'No connection to vantrel serve: reconnecting…';
      banner.className = 'banner server';
      banner.dataset.kind = 'server';
      banner.hidden = false;
    } else if (page.bridgeError !== null) {
      // A bridge that is gone and a chip that does not answer behind a working bridge need different hands.
      const chip = page.downCause === 'chip';
      const what = chip ? 'The chip does not answer' : 'Bridge disconnected';
      banner.textContent = `${what}: ${page.bridgeError || 'reason unknown'}${lastReadText()}`;
      banner.className = chip ? 'banner chip' : 'banner bridge';
      banner.dataset.kind = chip ? 'chip' : 'bridge';
      banner.hidden = false;
    } else {
      banner.textContent = '';
      banner.className = 'banner';
      delete banner.dataset.kind;
      banner.hidden = true;
    }
    // Values the page can no longer vouch for are not shown as current: the cards are greyed and
    // say how old their last good read is.
    const stale = page.bridgeError !== null || page.lostStreams.has(SAMPLES);
    for (const card of page.cards.values()) {
      card.classList.toggle('stale', stale);
      showCardFigures(card, stale);
    }
    if (stale) {
      $('power').textContent = '—';
      $('vpwr').textContent = '—';
      $('temperature').textContent = '—';
    }
    showAges();
  }

  function ageText(seconds) {
    if (seconds < 90) return `${Math.max(0, Math.round(seconds))} s`;
    if (seconds < 5400) return `${Math.round(seconds / 60)} min`;
    return `${(seconds / 3600).toFixed(1)} h`;
  }

  function lastReadText() {
    return page.lastGoodT === null ? '' : ` (last good read ${ageText(Date.now() / 1000 - page.lastGoodT)} ago)`;
  }

  // The ages of the last good read, every second while the cards are stale.
  function showAges() {
    const age = page.lastGoodT === null ? '' : `last read ${ageText(Date.now() / 1000 - page.lastGoodT)} ago`;
    for (const card of page.cards.values())
      card.querySelector('.age').textContent = card.classList.contains('stale') ? age || 'no good read' : '';
    const banner = $('banner');
    if (banner.dataset.kind === 'bridge' || banner.dataset.kind === 'chip') {
      const text = banner.textContent.replace(/ \(last good read [^)]*\)$/, '');
      banner.textContent = text + lastReadText();
    }
  }

  function setStreamLost(path, lost) {
    if (page.lostStreams.has(path) === lost) return;
    if (lost) page.lostStreams.add(path);
    else page.lostStreams.delete(path);
    showBanner();
  }

  function setBridge(up, error, cause) {
    page.bridgeError = up ? null : error || '';
    if (!up && cause) page.downCause = cause;
    showBanner();
  }

  // ---- Chip alarms ----

  // One line per kind of alarm, its quads together, with the time it first came and, when it came
  // again, how often and when last.
  function showAlarms(alarms) {
    const box = $('alarms');
    const list = $('alarm-list');
    const kinds = new Map();
    for (const a of Array.isArray(alarms) ? alarms : []) {
      const k = kinds.get(a.event) || { event: a.event, quads: [], first: a.first_t, last: a.t, count: 0 };
      k.quads.push(a.quad);
      k.first = Math.min(k.first, a.first_t);
      k.last = Math.max(k.last, a.t);
      k.count = Math.max(k.count, a.count);
      kinds.set(a.event, k);
    }
    list.replaceChildren(...[...kinds.values()].map((k) => {
      const li = el('li');
      li.dataset.event = k.event;
      const time = el('time', 'time', clockTime(k.first).slice(0, 8));
      time.dateTime = new Date(k.first * 1000).toISOString();
      const quads = k.quads.length > 1 ? `quads ${k.quads.join(', ')}` : `quad ${k.quads[0]}`;
      const again = k.count > 1 ? `, ${k.count} times, last ${clockTime(k.last).slice(0, 8)}` : '';
      li.append(el('strong', 'what', ALARM_TEXT[k.event] || k.event), el('span', 'where', ` · ${quads} · since `), time,
                el('span', 'again', again));
      return li;
    }));
    box.hidden = kinds.size === 0;
  }

  // ---- Port cards ----

  function makeCard(port) {
    const card = el('div', 'card');
    card.dataset.port = String(port);
    card.append(el('div', 'state'), el('div', 'port', `Port ${port}`), el('div', 'reason'), el('div', 'power'),
                el('div', 'volts'), el('div', 'class'), el('div', 'detail'), el('div', 'age'));
    return card;
  }

  // The figures of the card's last sample, or none while they are not current.
  function showCardFigures(card, stale) {
    const f = card.figures || {};
    setFigure(card.querySelector('.power'), stale ? '—' : number(f.power_w, 1), 'W');
    setFigure(card.querySelector('.volts'), stale ? '—' : number(f.voltage_v, 1), 'V');
  }

  function faultText(fault) {
    if (!fault) return '';
    const what = FAULT_TEXT[fault.event] || fault.event;
    const why = fault.text ? ` (${String(fault.text).replace(/_/g, ' ').toLowerCase()})` : '';
    const when = typeof fault.t === 'number' ? ` at ${clockTime(fault.t).slice(0, 8)}` : '';
    return `${what}${why}${when}`;
  }

  function showPorts(ports) {
    const box = $('ports');
    const waiting = $('waiting');
    if (waiting) waiting.remove();
    for (const p of ports) {
      let card = page.cards.get(p.port);
      if (!card) {
        card = makeCard(p.port);
        page.cards.set(p.port, card);
        // Cards stay in port order whatever order they first appear in.
        const after = [...page.cards.keys()].filter((k) => k > p.port).sort((a, b) => a - b)[0];
        box.insertBefore(card, after === undefined ? null : page.cards.get(after));
      }
      const state = STATES.includes(p.state) ? p.state : 'off';
      card.classList.remove(...STATES.map((name) => `state-${name}`));
      card.classList.add(`state-${state}`);
      card.dataset.state = state;
      card.querySelector('.state').textContent = state;
      const reason = card.querySelector('.reason');
      reason.textContent = state === 'fault' || state === 'off' ? faultText(p.fault) : '';
      if (p.fault && reason.textContent) reason.dataset.event = p.fault.event;
      else delete reason.dataset.event;
      card.figures = { power_w: p.power_w, voltage_v: p.voltage_v };
      showCardFigures(card, card.classList.contains('stale'));
      // The class granted, when the chip assigned another than the one measured.
      const assigned = p.assigned_class && p.assigned_class !== p.class ? `, gets ${classLabel(p.assigned_class)}` : '';
      card.querySelector('.class').textContent = classLabel(p.class) + assigned;
      card.querySelector('.detail').textContent = [p.mode, p.detection].filter(Boolean).join(' · ');
    }
  }

  // ---- Chart ----

  function makeChart(history) {
    const ports = page.info && Array.isArray(page.info.ports) ? page.info.ports : history.ports || [];
    page.chartPorts = ports.slice();
    const times = Array.isArray(history.t) ? history.t.slice() : [];
    const columns = ports.map((port) => {
      const i = (history.ports || []).indexOf(port);
      const values = i >= 0 && Array.isArray(history.power_w) ? history.power_w[i] : null;
      return times.map((_, k) => (values && typeof values[k] === 'number' ? values[k] : null));
    });
    page.data = [times, ...columns];
    trimHistory();

    const box = $('chart');
    makePlot();
    // The cards above may come or wrap anew; the banner is left out so that the chart holds still while a
    // bridge comes and goes. Resized in the next frame: resizing an observed box from within the
    // observer's own callback is a loop the browser reports as an error.
    const observer = new ResizeObserver(() => requestAnimationFrame(fitChart));
    observer.observe(box);
    observer.observe($('ports'));
    window.addEventListener('resize', fitChart);
  }

  // uPlot on page.data, one series per port of page.chartPorts.
  function makePlot() {
    const box = $('chart');
    const ports = page.chartPorts;
    const options = {
      width: Math.max(box.clientWidth, 200),
      height: CHART_MIN_HEIGHT,
      padding: [12, 36, 0, 0],  // room for the last time label
      scales: {
        x: { time: true },
        // Power is never negative; a scale from zero shows at a glance how loaded each port is.
        y: { range: (u, min, max) => [0, Math.max(1, max || 0) * 1.1] },
      },
      axes: [
        {
          stroke: '#14171a',
          font: '14px system-ui, sans-serif',
          space: 90,
          grid: { stroke: '#e3e6ea' },
          ticks: { stroke: '#c4c9cf' },
          // The wall clock, 24-hour, as the event log shows it.
          values: (u, splits) => splits.map((t) => clockTime(t).slice(0, 8)),
        },
        {
          stroke: '#14171a',
          font: '14px system-ui, sans-serif',
          size: yAxisSize,
          grid: { stroke: '#e3e6ea' },
          ticks: { stroke: '#c4c9cf' },
          values: (u, splits) => splits.map((v) => `${v} W`),
        },
      ],
      series: [
        { label: 'Time', value: (u, t) => (t === null || t === undefined ? '—' : clockTime(t)) },
        ...ports.map((port, i) => ({
          label: `Port ${port}`,
          stroke: SERIES_COLOURS[i % SERIES_COLOURS.length],
          width: 2,
          dash: i >= SERIES_COLOURS.length ? [8, 4] : undefined,
          value: (u, v) => (v === null || v === undefined ? '—' : `${v.toFixed(1)} W`),
        })),
      ],
      legend: { live: true },
      // Away from the cursor the legend reads the latest values, as the cards do.
      hooks: { setCursor: [(u) => { if (u.cursor.idx === null || u.cursor.idx === undefined) showLatest(u); }] },
    };
    page.plot = new uPlot(options, page.data, box);
    box.dataset.points = String(page.data[0].length);
    showLatest(page.plot);
    fitChart();
  }

  // A page opened before the server first read the chip (starting, or the bridge not plugged in) has
  // a chart without ports: the chart is made again with the ports the samples bring, their past empty.
  function addChartPorts(ports) {
    const missing = ports.filter((port) => !page.chartPorts.includes(port));
    if (missing.length === 0) return;
    const columns = new Map(page.chartPorts.map((port, i) => [port, page.data[i + 1]]));
    const times = page.data[0];
    page.chartPorts = [...page.chartPorts, ...missing].sort((a, b) => a - b);
    page.data = [times, ...page.chartPorts.map((port) => columns.get(port) || times.map(() => null))];
    page.plot.destroy();
    makePlot();
  }

  function fitChart() {
    const plot = page.plot;
    if (!plot) return;
    const box = $('chart');
    const bottom = box.closest('section').getBoundingClientRect().bottom + window.scrollY;
    const below = parseFloat(getComputedStyle(document.querySelector('main')).paddingBottom) || 0;
    const spare = window.innerHeight - below - bottom;
    const height = Math.round(Math.min(CHART_MAX_HEIGHT, Math.max(CHART_MIN_HEIGHT, plot.height + spare)));
    const width = Math.max(box.clientWidth, 200);
    if (width !== plot.width || height !== plot.height) plot.setSize({ width, height });
  }

  // As wide as the longest label needs ("12.5 W" does not fit a fixed width).
  function yAxisSize(u, values, axisIdx, cycleNum) {
    const axis = u.axes[axisIdx];
    if (cycleNum > 1) return axis._size;
    const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
    u.ctx.font = axis.font[0];
    return Math.ceil(axis.ticks.size + axis.gap + u.ctx.measureText(longest).width / devicePixelRatio) + 4;
  }

  function showLatest(u) {
    const last = u.data[0].length - 1;
    if (last >= 0) u.setLegend({ idx: last }, false);
  }

  function trimHistory() {
    const excess = page.data[0].length - page.historyLimit;
    if (excess > 0) for (const column of page.data) column.splice(0, excess);
  }

  // One time point per sample; a pass without the bridge leaves a gap, as the history does.
  function plotSample(sample) {
    const times = page.data[0];
    if (typeof sample.t !== 'number' || (times.length && sample.t <= times[times.length - 1])) return;
    const power = new Map();
    for (const p of sample.ports || []) power.set(p.port, typeof p.power_w === 'number' ? p.power_w : null);
    addChartPorts([...power.keys()]);
    times.push(sample.t);
    page.chartPorts.forEach((port, i) => page.data[i + 1].push(power.has(port) ? power.get(port) : null));
    trimHistory();
    page.plot.setData(page.data);
    if (page.plot.cursor.idx === null || page.plot.cursor.idx === undefined) showLatest(page.plot);
    $('chart').dataset.points = String(times.length);
  }

  // ---- Samples ----

  function onSample(sample) {
    if (sample.up === false) {
      if (typeof sample.last_good_t === 'number') page.lastGoodT = sample.last_good_t;
      setBridge(false, sample.error, sample.cause);
    } else {
      if (typeof sample.t === 'number') page.lastGoodT = sample.t;
      setBridge(true);
      if (page.info && !page.info.model) refreshInfo();
      showPorts(sample.ports || []);
      showAlarms(sample.alarms);
      $('vpwr').textContent = `${number(sample.vpwr_v, 1)} V`;
      $('temperature').textContent = `${number(sample.temperature_c, 0)} °C`;
      const total = (sample.ports || []).reduce((sum, p) => sum + (typeof p.power_w === 'number' ? p.power_w : 0), 0);
      $('power').textContent = typeof sample.power_budget_w === 'number'
        ? `${number(total, 1)} / ${number(sample.power_budget_w, 0)} W` : `${number(total, 1)} W`;
    }
    if (typeof sample.t === 'number') $('updated').textContent = clockTime(sample.t).slice(0, 8);
    if (page.plot) plotSample(sample);
    else if (page.pendingSamples.push(sample) > page.historyLimit) page.pendingSamples.shift();
  }

  // ---- Events ----

  function eventWhere(e) {
    // A chip event without a port belongs to one quad; both quads of a chip report their own.
    return e.port !== null && e.port !== undefined ? `Port ${e.port}`
      : typeof e.quad === 'number' ? `Quad ${e.quad}` : 'chip';
  }

  function eventKey(e) {
    return `${eventWhere(e)}|${e.event}|${e.text ?? ''}`;
  }

  function eventRow(e) {
    const li = el('li');
    li.dataset.id = String(e.id);
    li.dataset.key = eventKey(e);
    li.ids = [e.id];
    const name = String(e.event || '');
    // Faults and every supply event (over-temperature, under-voltage, shutdowns) stand out; a
    // disconnect is a device unplugged, nothing wrong.
    const supply = (e.port === null || e.port === undefined) && name !== '';
    if (supply || /FAULT/i.test(name)) li.className = 'fault';
    else if (name === 'power_on') li.className = 'on';
    const time = el('time', 'time', typeof e.t === 'number' ? clockTime(e.t) : '');
    if (e.time) {
      time.dateTime = e.time;
      time.title = e.time;
    }
    li.append(time, el('span', 'port', eventWhere(e)), el('span', 'name', name), el('span', 'count'));
    if (e.text) li.append(el('span', 'text', String(e.text)));
    li.t = typeof e.t === 'number' ? e.t : null;
    li.count = 1;
    return li;
  }

  // A fault that comes back again and again (a PD cut, detected, powered and cut anew) is one row
  // that counts, not a flood: the same event of the same port or quad seen again within the window
  // is added to its row, which moves up to its newest place.
  function repeatedRow(e) {
    if (typeof e.t !== 'number') return null;
    const key = eventKey(e);
    for (const li of $('events').children)
      if (li.dataset.key === key && typeof li.t === 'number' && e.t - li.t <= REPEAT_WINDOW_S && e.t >= li.t) return li;
    return null;
  }

  function addEvent(e) {
    if (e.id !== undefined && e.id !== null) {
      if (page.eventIds.has(e.id)) return;
      page.eventIds.add(e.id);
    }
    // In order of the server's numbering, newest first, whatever order the streams bring them in.
    const list = $('events');
    let row = repeatedRow(e);
    if (row) {
      row.remove();
      row.count += 1;
      row.ids.push(e.id);
      row.t = e.t;
      row.dataset.id = String(e.id);
      row.dataset.count = String(row.count);
      row.querySelector('.count').textContent = `×${row.count}`;
      const time = row.querySelector('.time');
      time.textContent = clockTime(e.t);
      if (e.time) {
        time.dateTime = e.time;
        time.title = e.time;
      }
    } else {
      row = eventRow(e);
    }
    let before = list.firstElementChild;
    if (typeof e.id === 'number')
      while (before && Number(before.dataset.id) > e.id) before = before.nextElementSibling;
    list.insertBefore(row, before);
    while (list.children.length > MAX_EVENTS) {
      const last = list.lastElementChild;
      for (const id of last.ids || [Number(last.dataset.id)]) page.eventIds.delete(id);
      last.remove();
    }
  }

  function onBridgeMessage(m) {
    setBridge(m.up !== false, m.error, m.cause);
  }

  // ---- Start ----

  async function start() {
    stream(SAMPLES, { sample: onSample });
    // The event stream starts after the last of the recent events, so that none falls between them.
    getJsonPatiently(api('api/v1/events/recent')).then((recent) => {
      const events = Array.isArray(recent) ? recent : [];
      for (const e of events) addEvent(e);
      const after = events.reduce((last, e) => (Number.isInteger(e.id) && e.id > last ? e.id : last), 0);
      stream(api(`api/v1/events?after=${after}`), { chip: addEvent, bridge: onBridgeMessage });
    });

    page.info = await getJsonPatiently(api('api/v1/info'));
    showInfo(page.info);
    if (Number.isInteger(page.info.history_samples) && page.info.history_samples > 0)
      page.historyLimit = page.info.history_samples;

    let history = { ports: [], t: [], power_w: [] };
    try {
      history = await getJson(api('api/v1/history'));
    } catch (err) {
      console.warn(String(err));
    }
    makeChart(history);
    const held = page.pendingSamples;
    page.pendingSamples = [];
    for (const s of held) plotSample(s);
  }

  setInterval(showAges, 1000);
  start();
})();
