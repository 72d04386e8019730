// The results page: reads the data block the exporter wrote, draws the
// summary, the slowest sections and a tree that shows only the rows on
// screen (a job can hold tens of thousands of sections).
"use strict";
(function () {
  const D = JSON.parse(document.getElementById("kivra-data").textContent);
  const S = D.strings;
  // A text of the data: its index in the table, or the text itself when
  // the table was full (a job of millions of nodes).
  const T = (v) => typeof v === "number" ? S[v] : v;
  const N = D.parent.length;
  const ROW = 26; // px, the height of one tree row
  const BAD = new Set(["failed", "errored", "aborted", "blocked"]);

  // Per-node tables derived from the columns.
  const kids = new Array(N);
  const depth = new Int32Array(N);
  const tops = [];
  for (let i = 0; i < N; i++) {
    kids[i] = [];
    const p = D.parent[i];
    if (p < 0) tops.push(i);
    else { kids[p].push(i); depth[i] = depth[p] + 1; }
  }
  function sparse(pairs) {
    const m = new Map();
    for (let k = 0; k < pairs.length; k += 2) m.set(pairs[k], T(pairs[k + 1]));
    return m;
  }
  const reason = sparse(D.reason), descr = sparse(D.description);
  const excerpt = sparse(D.excerpt), rtext = sparse(D.rtext), ownFull = sparse(D.fullid);
  // A node's address (the page's #fragment) is its fullid: the ids of its
  // path joined by ".", unless the document says otherwise.
  const fullid = new Array(N);
  for (let i = 0; i < N; i++) {
    const p = D.parent[i], id = T(D.id[i]);
    fullid[i] = ownFull.has(i) ? ownFull.get(i) : (p < 0 ? id : fullid[p] + "." + id);
  }
  const byFullid = new Map();
  for (let i = N - 1; i >= 0; i--) byFullid.set(fullid[i], i);
  const extra = new Map();
  for (let k = 0; k < D.extra.length; k += 2) extra.set(D.extra[k], D.records[D.extra[k + 1]]);
  const ignored = new Set(D.ignore);
  const res = (i) => T(D.result[i]);
  const nm = (i) => T(D.name[i]);
  const typ = (i) => T(D.type[i]);
  // A merged testcase's runs, each [shard, start, run time, result, reason],
  // and whether it passed only when run again.
  const flaky = new Set(D.flaky);
  const attempts = new Map();
  for (let k = 0; k < D.attempts.length; k += 2) attempts.set(D.attempts[k], D.attempts[k + 1]);

  // ---------------------------------------------------------------- helpers
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    if (attrs) for (const k in attrs) {
      if (attrs[k] == null) continue;
      if (k === "class") e.className = attrs[k];
      else if (k === "text") e.textContent = attrs[k];
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), attrs[k]);
      else e.setAttribute(k, attrs[k]);
    }
    for (const c of children) if (c != null) e.append(c);
    return e;
  }
  function secs(us) { return us < 0 ? "?" : (us / 1e6).toFixed(3) + " s"; }
  function runtimeOf(i) { return D.runtime[i] < 0 && rtext.has(i) ? rtext.get(i) + " s" : secs(D.runtime[i]); }
  // Very long texts are shown in part at first, so any node opens at once;
  // "show all" adds the rest in slices, between frames.
  const CLIP = 20000;
  function longText(text, id) {
    const pre = el("pre", { id: id || null, text: text.length > CLIP ? text.slice(0, CLIP) : text });
    if (text.length <= CLIP) return pre;
    const more = el("button", { class: "more", text: "show all (" + (text.length - CLIP) + " more characters)" });
    more.addEventListener("click", () => {
      more.disabled = true;
      let at = CLIP;
      const step = () => {
        pre.append(text.slice(at, at + 1000000));
        at += 1000000;
        if (at < text.length) setTimeout(step, 0); else more.remove();
      };
      step();
    });
    return el("div", null, pre, more);
  }
  function lastLines(text, n) {
    const lines = text.replace(/\n+$/, "").split("\n");
    return lines.slice(Math.max(0, lines.length - n)).join("\n");
  }
  function duration(s) {
    if (!(s >= 0)) return "?";
    if (s < 60) return s.toFixed(3) + " s";
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = Math.floor(s % 60);
    return (h ? h + " h " : "") + m + " min " + r + " s";
  }
  const pad = (n, w) => String(n).padStart(w, "0");
  function stamp(offset) {
    // Date-times of the document carry no zone: shown as written.
    if (D.job.base == null || offset < 0) return "?";
    const t = D.job.base + offset, us = t % 1e6, d = new Date((t - us) / 1000);
    return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1, 2) + "-" + pad(d.getUTCDate(), 2) + " " +
      pad(d.getUTCHours(), 2) + ":" + pad(d.getUTCMinutes(), 2) + ":" + pad(d.getUTCSeconds(), 2) +
      "." + pad(us, 6);
  }
  function badge(r) { return el("span", { class: "badge r-" + (r || "none"), text: r || "no result" }); }
  // Beside a node's result wherever it is listed.
  function flakyBadge(i) {
    return flaky.has(i) ? el("span", { class: "badge flaky", title: "passed only when run again", text: "flaky" }) : null;
  }
  // With a run history (kivra-report html --history): what each failure
  // was in the job's runs before this one, and its results there; each
  // case is [label, why, result now, flaky now, cells: run, result, flaky].
  const H = D.history || null;
  const histOf = new Map();
  if (H) for (let k = 0; k < H.nodes.length; k += 2) histOf.set(H.nodes[k], H.cases[H.nodes[k + 1]]);
  const LABELS = { new: "new", flaky: "flaky", known: "known failure" };
  // A sharded job's runs are its shards': their names are told apart.
  const manyJobs = H ? new Set(H.runs.map((r) => T(r[1]))).size > 1 : false;
  function histLabel(c) {
    return el("span", { class: "hist-label label-" + c[0], "data-label": c[0], title: T(c[1]), text: LABELS[c[0]] });
  }
  // A page lists a thousand failures of some thirty cells each: a cell is
  // a copy of one bare element, not built attribute by attribute.
  const CELL = document.createElement("span");
  function histCell(r, when, flaky, own) {
    const e = CELL.cloneNode(false);
    e.className = "hist-cell r-" + (r || "absent") + (flaky ? " cell-flaky" : "") + (own ? " hist-this" : "");
    e.title = when + ": " + (r || "not run") + (flaky ? ", flaky" : "");
    return e;
  }
  function histStrip(c) {
    const strip = el("span", { class: "hist-strip" }), cells = c[4];
    for (let k = 0; k < cells.length; k += 3) {
      const run = H.runs[cells[k]];
      strip.append(histCell(T(cells[k + 1]), T(run[0]) + (manyJobs ? " " + T(run[1]) : ""), cells[k + 2], false));
    }
    strip.append(histCell(T(c[2]), T(H.start) + " (this run)", c[3], true));
    return strip;
  }
  function historyOf(i) {
    const c = histOf.get(i);
    return c ? el("span", { class: "hist" }, histLabel(c), histStrip(c)) : null;
  }
  function path(i) {
    const parts = [];
    for (let j = i; j >= 0; j = D.parent[j]) parts.push(nm(j));
    return parts.reverse().join(" / ");
  }
  function logPlace(i) {
    if (!D.file[i]) return "";
    const b = D.begin[i], z = D.size[i];
    return T(D.file[i]) + (z < 0 ? ", from byte " + b + " (size unknown)"
      : ", bytes " + b + "\u2013" + (b + z) + " (" + z + " bytes)");
  }

  // ---------------------------------------------------------------- summary
  const J = D.job;
  const order = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped"];
  function counts(c, id) {
    const box = el("div", { class: "counts", id: id });
    for (const k of order) if (c[k]) {
      box.append(el("span", { class: "count r-" + k, "data-count": k },
        el("b", { text: String(c[k]) }), " " + k));
    }
    if (!box.childElementCount) box.append(el("span", { class: "muted", text: "none" }));
    return box;
  }
  function fact(label, value, id) {
    return value ? el("div", { class: "fact" }, el("dt", { text: label }),
      el("dd", { text: value, id: id || null })) : null;
  }
  const rate = typeof J.summary.success_rate === "number" ? J.summary.success_rate.toFixed(1) + " %" : "";
  const SVG = "http://www.w3.org/2000/svg";
  function svg(tag, attrs, ...children) {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    for (const c of children) e.append(c);
    return e;
  }
  // The results by value as one bar: each value's share of the total.
  function chart(c) {
    const parts = order.filter((k) => c[k] > 0), sum = parts.reduce((a, k) => a + c[k], 0);
    const box = svg("svg", { id: "summary-chart", viewBox: "0 0 400 28", width: "100%", height: "28",
      role: "img", "aria-label": parts.map((k) => c[k] + " " + k).join(", ") || "no results" });
    if (!sum) { box.append(svg("rect", { x: 0, y: 4, width: 400, height: 20, class: "bar-none" })); return box; }
    let x = 0;
    for (const k of parts) {
      const w = 400 * c[k] / sum;
      box.append(svg("rect", { x: x.toFixed(2), y: 4, width: Math.max(w, 1).toFixed(2), height: 20,
        class: "bar-" + k, "data-result": k }, svg("title", {}, c[k] + " " + k)));
      x += w;
    }
    return box;
  }
  // Flaky testcases are counted apart: not a result, and not in the total.
  const flakyCount = typeof J.summary.flaky === "number" ? String(J.summary.flaky)
    : J.merge ? String(J.merge.flaky) : "";
  // A merged document: the shards it was made of, those that did not finish
  // first to the eye.
  const SHARD_BAD = new Set(["killed", "missing"]);
  function shardsCard(m) {
    const bad = m.shards.filter((s) => SHARD_BAD.has(s.state));
    const body = el("tbody");
    for (const s of m.shards) {
      body.append(el("tr", { class: SHARD_BAD.has(s.state) ? "shard-bad" : null, "data-state": s.state },
        el("td", { class: "name", text: s.name }),
        el("td", null, el("span", { class: "state state-" + (s.state || "none"), text: s.state || "?" })),
        el("td", { class: "muted", text: s.inputs.length ? s.inputs.join(", ") : "no inputs" })));
    }
    return el("section", { class: "card", id: "shards-card" },
      el("h2", null, "Shards ", el("span", { class: "muted", text: "(" + m.shards.length + ")" }),
        bad.length ? el("span", { class: "shards-warning", id: "shards-warning",
          text: bad.length + " of " + m.shards.length + " did not finish" }) : null),
      el("table", { id: "shards" }, body),
      el("dl", null, fact("run more than once", String(m.retried), "merge-retried"),
        fact("run time, shards summed", duration(m.runtime_sum), "merge-runtime")));
  }
  const header = el("header", null,
    el("h1", null, badge(J.result), " ", el("span", { id: "job-name", text: J.name })),
    el("div", { class: "grid" },
      el("section", { class: "card" }, el("h2", { text: "Results" }), chart(J.summary), counts(J.summary, "summary-counts"),
        el("dl", null, fact("total", String(J.summary.total || 0), "summary-total"),
          fact("success rate", rate, "success-rate"), fact("wall clock", duration(J.wall), "wall-clock"),
          fact("flaky", flakyCount, "flaky-count"))),
      el("section", { class: "card" }, el("h2", null, "Health ", J.health ? badge(J.health) : null),
        counts(J.health_summary, "health-counts")),
      el("section", { class: "card" }, el("h2", { text: "Run" }),
        el("dl", null, fact("run time", duration(J.runtime), "run-time"), fact("started", J.starttime),
          fact("stopped", J.stoptime), fact("host", J.host, "host"), fact("release", J.release, "release"),
          fact("testbed", J.testbed), fact("submitter", J.submitter), fact("kivra", J.version),
          H ? fact("history", H.runs.length + " runs before this one, from " + T(H.runs[0][0]).slice(0, 10),
            "history-runs") : null)),
      J.merge ? shardsCard(J.merge) : null));

  // ---------------------------------------------------------------- toolbar
  const present = order.filter((r) => D.result.some((x) => T(x) === r));
  const wanted = new Set(present);
  const search = el("input", { type: "search", id: "filter-text", placeholder: "Filter by name, type, reason or description",
    oninput: () => { refresh(); } });
  const chips = present.map((r) => {
    const box = el("input", { type: "checkbox", checked: "", "data-result": r,
      onchange: (e) => { e.target.checked ? wanted.add(r) : wanted.delete(r); refresh(); } });
    return el("label", { class: "chip r-" + r }, box, " " + r);
  });
  const toolbar = el("div", { class: "toolbar" }, search, el("span", { class: "chips", id: "filter-results" }, ...chips),
    el("button", { id: "open-failures", onclick: openFailures, text: "Open all failures" }),
    el("button", { id: "close-all", onclick: () => { open.fill(0); refresh(); }, text: "Close all" }),
    el("span", { id: "row-count", class: "muted" }));

  // ------------------------------------------------------------------- tree
  const open = new Uint8Array(N);
  let rows = [];
  let hit = null; // while a filter is on: 1 the node matches, 2 something below it does
  let selected = -1;
  const viewport = el("div", { class: "tree", id: "tree", onscroll: draw });
  const spacer = el("div", { class: "spacer" });
  const nothing = el("p", { class: "nothing", id: "no-match", hidden: "",
    text: "No node matches the filter." });
  viewport.append(nothing, spacer);

  function matcher() {
    const text = search.value.trim().toLowerCase();
    const allResults = wanted.size === present.length;
    if (!text && allResults) return null;
    return (i) => {
      if (!allResults && !wanted.has(res(i))) return false;
      if (!text) return true;
      const hay = [nm(i), typ(i), reason.get(i) || "", descr.get(i) || "", flaky.has(i) ? "flaky" : ""]
        .join("\n").toLowerCase();
      return hay.includes(text);
    };
  }
  function refresh() {
    const match = matcher();
    rows = [];
    hit = null;
    if (match) {
      // A node stays when it or one of its descendants matches; pre-order
      // puts children after parents, so one backward pass is enough.
      hit = new Uint8Array(N);
      for (let i = N - 1; i >= 0; i--) {
        if (match(i)) hit[i] |= 1;
        const p = D.parent[i];
        if (hit[i] && p >= 0) hit[p] |= 2;
      }
    }
    const stack = tops.slice().reverse();
    while (stack.length) {
      const i = stack.pop();
      if (hit && !hit[i]) continue;
      rows.push(i);
      const down = hit ? (hit[i] & 2) : open[i];
      if (down) for (let k = kids[i].length - 1; k >= 0; k--) stack.push(kids[i][k]);
    }
    spacer.style.height = rows.length * ROW + "px";
    document.getElementById("row-count").textContent =
      rows.length + (match ? " rows match" : " rows shown") + " of " + N + " nodes";
    nothing.hidden = !(match && rows.length === 0);
    draw(true);
  }
  let drawn = "";
  function draw(force) {
    const first = Math.max(0, Math.floor(viewport.scrollTop / ROW) - 5);
    const last = Math.min(rows.length, first + Math.ceil(viewport.clientHeight / ROW) + 10);
    const key = first + ":" + last;
    if (force !== true && key === drawn) return;
    drawn = key;
    const frag = document.createDocumentFragment();
    for (let r = first; r < last; r++) frag.append(rowOf(rows[r], r));
    spacer.replaceChildren(frag);
  }
  function rowOf(i, r) {
    const n = kids[i].length;
    const shown = hit ? (hit[i] & 2) : open[i];
    const toggle = el("span", { class: "toggle", text: n ? (shown ? "\u25be" : "\u25b8") : "" });
    const row = el("div", {
      class: "row" + (i === selected ? " selected" : "") + (ignored.has(i) ? " ignored" : "") +
        (hit && (hit[i] & 1) ? " hit" : ""),
      "data-node": String(i), style: "top:" + r * ROW + "px;padding-left:" + (6 + depth[i] * 18) + "px",
      onclick: (e) => {
        if (n && (e.target === toggle || i === selected)) { open[i] ^= 1; }
        select(i);
        refresh();
      },
    }, toggle, badge(res(i)), flakyBadge(i), histOf.has(i) && !(flaky.has(i) && histOf.get(i)[0] === "flaky")
      ? histLabel(histOf.get(i)) : null,
      el("span", { class: "name", text: nm(i) }),
      el("span", { class: "type", text: typ(i) }), n ? el("span", { class: "muted", text: n + " inside" }) : null,
      el("span", { class: "time", text: runtimeOf(i) }));
    return row;
  }
  function openFailures() {
    for (let i = 0; i < N; i++) if (BAD.has(res(i))) for (let p = D.parent[i]; p >= 0; p = D.parent[p]) open[p] = 1;
    refresh();
  }
  function reveal(i) {
    for (let p = D.parent[i]; p >= 0; p = D.parent[p]) open[p] = 1;
    search.value = "";
    for (const c of chips) { c.firstChild.checked = true; }
    present.forEach((r) => wanted.add(r));
    select(i);
    refresh();
    const r = rows.indexOf(i);
    if (r >= 0) viewport.scrollTop = Math.max(0, r * ROW - viewport.clientHeight / 3);
    draw(true);
  }

  // ---------------------------------------------------------------- details
  const details = el("aside", { class: "details", id: "details" },
    el("p", { class: "muted", text: "Select a row to see its details." }));
  function record(pairs) {
    const t = el("table", { class: "extra", id: "d-extra" });
    for (let k = 0; k < pairs.length; k += 2) {
      t.append(el("tr", null, el("th", { text: T(pairs[k]) }), el("td", null, longText(T(pairs[k + 1])))));
    }
    return t;
  }
  // One row a run, in start order; the last is the node's own.
  function attemptsTable(runs) {
    const head = el("tr", null, ...["#", "shard", "started", "run time", "result", "reason"].map((h) => el("th", { text: h })));
    return el("table", { class: "attempts", id: "d-attempts" }, el("thead", null, head),
      el("tbody", null, ...runs.map((a, k) => el("tr", null, el("td", { text: String(k + 1) }),
        el("td", { text: T(a[0]) }), el("td", { class: "when", text: T(a[1]) || "?" }), el("td", { class: "time", text: secs(a[2]) }),
        el("td", null, badge(T(a[3]))), el("td", { class: "reason", text: T(a[4]) })))));
  }
  function select(i) {
    selected = i;
    const dl = el("dl", null,
      fact("path", path(i), "d-path"), fact("id", fullid[i], "d-fullid"), fact("type", typ(i)),
      fact("result", res(i) || "no result", "d-result"),
      fact("reason", reason.get(i), "d-reason"), fact("started", stamp(D.start[i]), "d-start"),
      fact("stopped", D.start[i] < 0 || D.runtime[i] < 0 ? "" : stamp(D.start[i] + D.runtime[i]), "d-stop"),
      fact("run time", runtimeOf(i), "d-runtime"),
      fact("log file", logPlace(i), "d-log"),
      ignored.has(i) ? fact("roll-up", "not counted in its parent's results") : null,
      flaky.has(i) ? fact("flaky", "passed only when run again", "d-flaky") : null);
    const parts = [el("h2", null, badge(res(i)), " ", flakyBadge(i), flaky.has(i) ? " " : null, nm(i)), dl];
    if (histOf.has(i)) {
      const c = histOf.get(i);
      parts.push(el("h3", { text: "History" }), el("div", { id: "d-history", class: "hist" }, histLabel(c), histStrip(c)),
        el("p", { class: "muted", id: "d-history-why", text: T(c[1]) }));
    }
    if (attempts.has(i)) parts.push(el("h3", { text: "Attempts" }), attemptsTable(attempts.get(i)));
    if (descr.has(i)) parts.push(el("h3", { text: "Description" }), longText(descr.get(i), "d-description"));
    if (extra.has(i)) parts.push(el("h3", { text: "Extra data" }), record(extra.get(i)));
    if (excerpt.has(i)) parts.push(el("h3", { text: "Log output" }), longText(excerpt.get(i), "d-excerpt"));
    else if (D.file[i] && !J.logs) parts.push(el("p", { class: "muted", text: "The page was made without the log files." }));
    details.replaceChildren(...parts);
    // The address names the node, so it can be passed on as a link.
    const want = "#" + encodeURIComponent(fullid[i]);
    if (location.hash !== want) history.replaceState(null, "", want);
  }

  // --------------------------------------------------------------- failures
  // Where each failure began: a failing node with no failing node below
  // it (its parents failed because of it). The exporter lists the first
  // ones and counts them all.
  const origins = D.failures, nfailures = D.nfailures;
  const failures = el("ol", { id: "failures", class: "failures" });
  for (const i of origins) {
    const item = el("li", { "data-node": String(i) },
      el("a", { href: "#" + encodeURIComponent(fullid[i]), class: "name", text: path(i) }), " ", badge(res(i)),
      flakyBadge(i), historyOf(i));
    if (reason.has(i)) item.append(el("div", { class: "reason", text: reason.get(i) }));
    if (excerpt.has(i)) item.append(el("pre", { class: "tail", text: lastLines(excerpt.get(i), 4) }));
    failures.append(item);
  }
  const failuresCard = el("section", { class: "card failures-card" },
    el("h2", { text: nfailures ? "Failures (" + nfailures + ")" : "Failures" }),
    nfailures ? failures : el("p", { class: "muted", id: "no-failures", text: "Nothing failed." }),
    nfailures > origins.length ? el("p", { class: "muted", id: "failures-more",
      text: (nfailures - origins.length) + " more failures are not listed; \u201cOpen all failures\u201d shows them in the tree." }) : null);

  // ---------------------------------------------------------------- scripts
  const COLS = [["script", "name"], ["passed", 1], ["failed", 2], ["errored", 3], ["skipped", 4], ["total", 5],
    ["run time", "time"]];
  let sortKey = -1, sortDown = false;
  const scriptBody = el("tbody");
  function cell(row, c) { return c === "name" ? nm(row[0]) : c === "time" ? D.runtime[row[0]] : row[c]; }
  function drawScripts() {
    const list = D.scripts.slice();
    if (sortKey >= 0) {
      const c = COLS[sortKey][1];
      list.sort((a, b) => {
        const x = cell(a, c), y = cell(b, c);
        const d = typeof x === "string" ? x.localeCompare(y) : x - y;
        return (sortDown ? -d : d) || a[0] - b[0];
      });
    }
    scriptBody.replaceChildren(...list.map((row) => el("tr", { "data-node": String(row[0]), onclick: () => reveal(row[0]) },
      el("td", { class: "name", text: nm(row[0]) }),
      ...[1, 2, 3, 4, 5].map((c) => el("td", { class: "num" + (row[c] && c > 1 && c < 4 ? " bad" : ""), text: String(row[c]) })),
      el("td", { class: "time", text: runtimeOf(row[0]) }))));
  }
  const scripts = el("table", { id: "scripts" }, el("thead", null, el("tr", null, ...COLS.map(([label], k) =>
    el("th", { "data-col": String(k), title: label === "errored" ? "errored, aborted and blocked" : null,
      onclick: () => { sortDown = sortKey === k ? !sortDown : k > 0; sortKey = k; drawScripts(); }, text: label })))),
  scriptBody);
  drawScripts();

  // ---------------------------------------------------------------- slowest
  // The exporter keeps the slowest while it reads the document.
  const sections = D.slowest;
  const slow = el("table", { id: "slowest" }, el("thead", null, el("tr", null,
    el("th", { text: "#" }), el("th", { text: "section" }), el("th", { text: "result" }), el("th", { text: "run time" }))));
  const body = el("tbody");
  sections.slice(0, 20).forEach((i, k) => body.append(el("tr", { "data-node": String(i), onclick: () => reveal(i) },
    el("td", { text: String(k + 1) }), el("td", { class: "name", text: path(i) }), el("td", null, badge(res(i)), flakyBadge(i)),
    el("td", { class: "time", text: secs(D.runtime[i]) }))));
  slow.append(body);

  document.body.append(header,
    el("div", { class: "band" }, failuresCard,
      el("section", { class: "card scripts-card" }, el("h2", { text: "Scripts" }), scripts),
      el("section", { class: "card slow" }, el("h2", { text: "Slowest sections" }), slow)),
    toolbar, el("main", null, el("div", { class: "left" }, viewport), details));
  window.addEventListener("resize", () => draw(true));
  // report.html#<fullid> opens with that node shown and selected.
  function follow() {
    let id = location.hash.slice(1);
    try { id = decodeURIComponent(id); } catch (e) { /* a fragment typed by hand */ }
    const i = byFullid.get(id);
    if (i === undefined || i === selected) return;
    reveal(i);
    document.querySelector("main").scrollIntoView({ block: "start" });
  }
  window.addEventListener("hashchange", follow);
  refresh();
  if (location.hash.length > 1) follow();
  document.body.setAttribute("data-ready", "1");
  // When the first screen has been painted: the time the page takes to open.
  requestAnimationFrame(() => setTimeout(() => {
    document.body.setAttribute("data-drawn-ms", String(Math.round(performance.now())));
  }, 0));
})();
