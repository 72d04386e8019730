// The results page: reads the data block the exporter wrote, draws the
// summary, the slowest sections and a tree that shows only the rows on
// screen (a job can hold tens of thousands of sections).
"use strict";
(function () {
  const D = JSON.parse(document.getElementById("kivra-data").textContent);
  const S = D.strings;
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
    for (let k = 0; k < pairs.length; k += 2) m.set(pairs[k], S[pairs[k + 1]]);
    return m;
  }
  const reason = sparse(D.reason), descr = sparse(D.description);
  const extra = new Map();
  for (let k = 0; k < D.extra.length; k += 2) extra.set(D.extra[k], D.records[D.extra[k + 1]]);
  const ignored = new Set(D.ignore);
  const res = (i) => S[D.result[i]];
  const nm = (i) => S[D.name[i]];
  const typ = (i) => S[D.type[i]];
  const isSection = (i) => D.parent[i] >= 0 && typ(i) !== "Plugin";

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
  function path(i) {
    const parts = [];
    for (let j = i; j >= 0; j = D.parent[j]) parts.push(nm(j));
    return parts.reverse().join(" / ");
  }
  function logPlace(i) {
    if (!D.file[i]) return "";
    const b = D.begin[i], z = D.size[i];
    return S[D.file[i]] + (z < 0 ? ", from byte " + b + " (size unknown)"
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
  const header = el("header", null,
    el("h1", null, badge(J.result), " ", el("span", { id: "job-name", text: J.name })),
    el("div", { class: "grid" },
      el("section", { class: "card" }, el("h2", { text: "Results" }), counts(J.summary, "summary-counts"),
        el("dl", null, fact("total", String(J.summary.total || 0), "summary-total"),
          fact("success rate", rate, "success-rate"))),
      el("section", { class: "card" }, el("h2", null, "Health ", J.health ? badge(J.health) : null),
        counts(J.health_summary, "health-counts")),
      el("section", { class: "card" }, el("h2", { text: "Run" }),
        el("dl", null, fact("run time", duration(J.runtime), "run-time"), fact("started", J.starttime),
          fact("stopped", J.stoptime), fact("host", J.host, "host"), fact("release", J.release, "release"),
          fact("testbed", J.testbed), fact("submitter", J.submitter), fact("kivra", J.version)))));

  // ---------------------------------------------------------------- toolbar
  const present = order.filter((r) => D.result.some((x) => S[x] === r));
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
  viewport.append(spacer);

  function matcher() {
    const text = search.value.trim().toLowerCase();
    const allResults = wanted.size === present.length;
    if (!text && allResults) return null;
    return (i) => {
      if (!allResults && !wanted.has(res(i))) return false;
      if (!text) return true;
      const hay = [nm(i), typ(i), reason.get(i) || "", descr.get(i) || ""].join("\n").toLowerCase();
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
    }, toggle, badge(res(i)), el("span", { class: "name", text: nm(i) }),
      el("span", { class: "type", text: typ(i) }), n ? el("span", { class: "muted", text: n + " inside" }) : null,
      el("span", { class: "time", text: secs(D.runtime[i]) }));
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
      t.append(el("tr", null, el("th", { text: S[pairs[k]] }), el("td", null, el("pre", { text: S[pairs[k + 1]] }))));
    }
    return t;
  }
  function select(i) {
    selected = i;
    const dl = el("dl", null,
      fact("path", path(i), "d-path"), fact("type", typ(i)), fact("result", res(i) || "no result", "d-result"),
      fact("reason", reason.get(i), "d-reason"), fact("started", stamp(D.start[i]), "d-start"),
      fact("stopped", D.start[i] < 0 || D.runtime[i] < 0 ? "" : stamp(D.start[i] + D.runtime[i]), "d-stop"),
      fact("run time", secs(D.runtime[i]), "d-runtime"),
      fact("log file", logPlace(i), "d-log"),
      ignored.has(i) ? fact("roll-up", "not counted in its parent's results") : null);
    const parts = [el("h2", null, badge(res(i)), " ", nm(i)), dl];
    if (descr.has(i)) parts.push(el("h3", { text: "Description" }), el("pre", { id: "d-description", text: descr.get(i) }));
    if (extra.has(i)) parts.push(el("h3", { text: "Extra data" }), record(extra.get(i)));
    details.replaceChildren(...parts);
  }

  // ---------------------------------------------------------------- slowest
  const sections = [];
  for (let i = 0; i < N; i++) if (isSection(i) && D.runtime[i] >= 0) sections.push(i);
  sections.sort((a, b) => D.runtime[b] - D.runtime[a] || a - b);
  const slow = el("table", { id: "slowest" }, el("thead", null, el("tr", null,
    el("th", { text: "#" }), el("th", { text: "section" }), el("th", { text: "result" }), el("th", { text: "run time" }))));
  const body = el("tbody");
  sections.slice(0, 20).forEach((i, k) => body.append(el("tr", { "data-node": String(i), onclick: () => reveal(i) },
    el("td", { text: String(k + 1) }), el("td", { class: "name", text: path(i) }), el("td", null, badge(res(i))),
    el("td", { class: "time", text: secs(D.runtime[i]) }))));
  slow.append(body);

  document.body.append(header, toolbar,
    el("main", null, el("div", { class: "left" }, viewport), details),
    el("section", { class: "card slow" }, el("h2", { text: "Slowest sections" }), slow));
  window.addEventListener("resize", () => draw(true));
  refresh();
  document.body.setAttribute("data-ready", "1");
  // When the first screen has been painted: the time the page takes to open.
  requestAnimationFrame(() => setTimeout(() => {
    document.body.setAttribute("data-drawn-ms", String(Math.round(performance.now())));
  }, 0));
})();
