"""The style and the script of `quorvel view`'s page (see view.py).

The script reads the JSON blocks and builds everything with DOM calls and text nodes: no
markup is ever made from data. The plots are SVG elements made the same way.
"""

STYLE = r"""
:root { --fg: #1f2328; --muted: #656d76; --line: #d0d7de; --bg2: #f6f8fa; --model: #4c78a8; --tool: #f58518;
  --input: #4c78a8; --cache: #9ecae9; --output: #f58518; --err: #cf222e; --ok: #1a7f37; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg); margin: 0; }
#app { max-width: 1100px; margin: 0 auto; padding: 16px 20px 60px; }
h1 { font-size: 20px; margin: 4px 0 6px; word-break: break-word; }
h2 { font-size: 15px; margin: 22px 0 8px; }
a { color: #0969da; text-decoration: none; cursor: pointer; }
a:hover { text-decoration: underline; }
pre, code, .mono { font: 12.5px/1.4 ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; }
pre { margin: 0; white-space: pre-wrap; word-break: break-word; }
.meta { color: var(--muted); display: flex; flex-wrap: wrap; gap: 4px 16px; margin-bottom: 6px; }
.meta b { color: var(--fg); font-weight: 600; }
.banner { border: 1px solid var(--err); background: #ffebe9; color: #82071e; padding: 8px 12px; border-radius: 6px;
  margin: 8px 0; }
.banner pre { color: #82071e; }
.answer { border: 1px solid #9be9a8; background: #dafbe1; padding: 8px 12px; border-radius: 6px; margin: 8px 0; }
.plots { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; }
.plot { border: 1px solid var(--line); border-radius: 6px; padding: 8px 10px; }
.plot h3 { font-size: 13px; margin: 0 0 4px; font-weight: 600; }
.plot svg { display: block; width: 100%; height: auto; }
.plot text { font: 10px system-ui, sans-serif; fill: var(--muted); }
.legend { font-size: 12px; color: var(--muted); display: flex; gap: 12px; }
.sw { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 4px; vertical-align: -1px; }
.msg { border: 1px solid var(--line); border-radius: 6px; margin: 8px 0; }
.msg > .who { font-size: 12px; font-weight: 600; color: var(--muted); padding: 4px 10px; background: var(--bg2);
  border-bottom: 1px solid var(--line); border-radius: 6px 6px 0 0; }
.msg > .body { padding: 8px 10px; white-space: pre-wrap; word-break: break-word; }
.msg.user > .who { background: #ddf4ff; }
.msg.thinking .body { color: var(--muted); font-style: italic; }
details { border: 1px solid var(--line); border-radius: 6px; margin: 6px 0; background: #fff; }
details > summary { padding: 5px 10px; cursor: pointer; list-style-position: inside; white-space: nowrap;
  overflow: hidden; text-overflow: ellipsis; }
details[open] > summary { border-bottom: 1px solid var(--line); background: var(--bg2); }
details > .body { padding: 8px 10px; }
.tool { font-weight: 600; margin-right: 2px; }
.sum { color: var(--muted); }
.secs { float: right; color: var(--muted); font-size: 12px; margin-left: 8px; }
details.error { border-color: var(--err); }
.badge { display: inline-block; font-size: 11px; font-weight: 600; padding: 0 6px; border-radius: 10px;
  color: #fff; background: var(--err); margin-right: 2px; }
.label { font-size: 11px; font-weight: 600; color: var(--muted); margin: 8px 0 3px; text-transform: uppercase; }
.label:first-child { margin-top: 0; }
.label .mono { text-transform: none; font-weight: 400; color: var(--fg); }
.out { background: var(--bg2); border: 1px solid var(--line); border-radius: 4px; padding: 6px 8px; max-height: 480px;
  overflow: auto; }
.out.term { background: #0d1117; color: #e6edf3; border-color: #0d1117; }
.out.error { border-color: var(--err); background: #ffebe9; color: #82071e; }
.diff { border: 1px solid var(--line); border-radius: 4px; overflow: auto; max-height: 560px; }
.diff div { white-space: pre-wrap; word-break: break-word; padding: 0 8px; }
.diff .add { background: #e6ffec; }
.diff .add::before { content: "+ "; color: var(--ok); }
.diff .del { background: #ffebe9; }
.diff .del::before { content: "- "; color: var(--err); }
.diff .ctx::before { content: "  "; }
.diff .gap { color: var(--muted); background: var(--bg2); }
.sub { border-left: 3px solid var(--line); padding-left: 10px; margin-top: 8px; }
.bar { display: flex; flex-wrap: wrap; gap: 10px; align-items: center; margin: 10px 0; }
.bar select, .bar input { font: inherit; padding: 3px 6px; border: 1px solid var(--line); border-radius: 4px; }
.counts span { margin-right: 12px; color: var(--muted); }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { padding: 4px 8px; border-bottom: 1px solid var(--line); text-align: left; }
th { background: var(--bg2); cursor: pointer; user-select: none; position: sticky; top: 0; white-space: nowrap; }
th.num, td.num { text-align: right; font-variant-numeric: tabular-nums; }
th.sorted-asc::after { content: " ▲"; font-size: 10px; }
th.sorted-desc::after { content: " ▼"; font-size: 10px; }
tr:hover td { background: #f6f8fa; }
.st { font-weight: 600; }
.st-done { color: var(--ok); }
.st-failed, .st-error, .st-timeout { color: var(--err); }
.st-running, .st-pending { color: var(--muted); }
td.err { color: var(--muted); max-width: 360px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.empty { color: var(--muted); font-style: italic; }
@media (max-width: 800px) { .plots { grid-template-columns: 1fr; } }
"""

SCRIPT = r"""
"use strict";
(function () {
  const SVG = "http://www.w3.org/2000/svg";
  const C = {model: "#4c78a8", tool: "#f58518", input: "#4c78a8", cache: "#9ecae9", output: "#f58518"};
  const page = JSON.parse(document.getElementById("page").textContent);
  const app = document.getElementById("app");

  // An element with attributes and children; strings become text nodes, never markup.
  function h(tag, attrs, ...kids) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "onclick") el.addEventListener("click", v);
      else el.setAttribute(k, String(v));
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(typeof kid === "string" || typeof kid === "number" ? document.createTextNode(String(kid)) : kid);
    }
    return el;
  }
  function s(tag, attrs, ...kids) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined) continue;
      el.append(typeof kid === "string" || typeof kid === "number" ? document.createTextNode(String(kid)) : kid);
    }
    return el;
  }

  // -- what a run shows, from its events (the lines of quorvel.events.to_json) ----------------
  const MAX_TEXT = 60000, MAX_DIFF = 2000;
  const cut = (text) => text.length <= MAX_TEXT ? text : text.slice(0, MAX_TEXT) + `\n… (${(text.length - MAX_TEXT).toLocaleString("en-US")} more characters)`;
  const str = (v) => typeof v === "string" ? v : (v === null || v === undefined ? "" : JSON.stringify(v));
  function oneLine(text, limit) {
    const line = text.split(/\s+/).filter(Boolean).join(" ");
    return line.length <= limit ? line : line.slice(0, limit - 1) + "…";
  }
  function textOf(content) {
    if (content === null || content === undefined) return "";
    if (typeof content === "string") return content;
    if (Array.isArray(content)) return content.map((b) => b && b.type === "text" ? str(b.text)
      : b && b.type === "image" ? "[image]" : str(b)).join("\n");
    return JSON.stringify(content);
  }
  function summary(args) {
    if (args && typeof args === "object")
      for (const key of ["command", "file_path", "path", "pattern", "url", "query", "description", "prompt"])
        if (typeof args[key] === "string" && args[key]) return oneLine(args[key], 140);
    return oneLine(JSON.stringify(args) || "", 140);
  }
  // [op, line] from the old text's lines to the new's, op " ", "-" or "+" (a longest common
  // subsequence of lines; a pair too large for it shows as removed, then added).
  function lineDiff(oldText, newText) {
    const lines = (text) => text ? text.replace(/\n$/, "").split("\n") : [];
    const a = lines(oldText), b = lines(newText);
    let lo = 0;
    while (lo < a.length && lo < b.length && a[lo] === b[lo]) lo++;
    let ea = a.length, eb = b.length;
    while (ea > lo && eb > lo && a[ea - 1] === b[eb - 1]) { ea--; eb--; }
    const out = a.slice(0, lo).map((l) => [" ", l]);
    const x = a.slice(lo, ea), y = b.slice(lo, eb), n = x.length, m = y.length;
    if (n * m > 4e6 || !n || !m) {
      x.forEach((l) => out.push(["-", l]));
      y.forEach((l) => out.push(["+", l]));
    } else {
      const L = Array.from({length: n + 1}, () => new Uint32Array(m + 1));
      for (let i = n - 1; i >= 0; i--)
        for (let j = m - 1; j >= 0; j--)
          L[i][j] = x[i] === y[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
      let i = 0, j = 0;
      while (i < n || j < m) {
        if (i < n && j < m && x[i] === y[j]) { out.push([" ", x[i]]); i++; j++; }
        else if (i < n && (j === m || L[i + 1][j] >= L[i][j + 1])) out.push(["-", x[i++]]);
        else out.push(["+", y[j++]]);
      }
    }
    a.slice(ea).forEach((l) => out.push([" ", l]));
    if (out.length > MAX_DIFF) return out.slice(0, MAX_DIFF).concat([["@", `… (${out.length - MAX_DIFF} more lines)`]]);
    return out;
  }
  function callItem(block) {
    const name = str(block.name) || "?", args = block.input;
    const item = {k: "call", id: str(block.id), name: name, sum: summary(args)};
    if (args && typeof args === "object" && (name === "Edit" || name === "MultiEdit" || name === "Write")) {
      const edits = name === "MultiEdit" ? (Array.isArray(args.edits) ? args.edits : []) : [args];
      item.diff = [];
      for (const e of edits) {
        if (!e || typeof e !== "object") continue;
        if (item.diff.length) item.diff.push(["@", "…"]);
        item.diff.push(...(name === "Write" ? lineDiff("", str(e.content)) : lineDiff(str(e.old_string), str(e.new_string))));
      }
      item.file = str(args.file_path);
      const rest = Object.fromEntries(Object.entries(args).filter(([k]) =>
        !["file_path", "old_string", "new_string", "content", "edits"].includes(k)));
      if (Object.keys(rest).length) item.input = JSON.stringify(rest);
    } else if (args && typeof args === "object" && name === "Bash" && typeof args.command === "string") {
      item.cmd = cut(args.command);
    } else {
      item.input = cut(JSON.stringify(args, null, 1) || "");
    }
    return item;
  }
  // User and assistant texts, thinking, and each tool call with its result (matched by id).
  function conversation(messages) {
    const items = [], calls = new Map();
    const text = (role, t) => ({k: role === "assistant" ? "assistant" : "user", text: cut(t)});
    for (const msg of messages) {
      if (!msg || typeof msg !== "object") { items.push(text("user", str(msg))); continue; }
      const role = str(msg.role), content = msg.content;
      if (typeof content === "string") { items.push(text(role, content)); continue; }
      for (const block of Array.isArray(content) ? content : [content]) {
        const kind = block && typeof block === "object" ? block.type : null;
        if (kind === "tool_use") {
          const call = callItem(block);
          calls.set(call.id, call);
          items.push(call);
        } else if (kind === "tool_result") {
          const text = textOf(block.content);  // the built-in tools answer a failure with "Error: ..."
          const result = {text: cut(text), error: !!block.is_error || text.startsWith("Error:")};
          const owner = calls.get(str(block.tool_use_id));
          if (owner) owner.result = result; else items.push({k: "result", ...result});
        } else if (kind === "thinking" || kind === "redacted_thinking") {
          items.push({k: "thinking", text: cut(str(block.thinking) || "[redacted]")});
        } else if (kind === "text") {
          if (str(block.text).trim()) items.push(text(role, str(block.text)));
        } else if (block !== null && block !== undefined) {
          items.push(text(role, textOf([block])));
        }
      }
    }
    return items;
  }
  function usageOf(u) {
    u = u && typeof u === "object" ? u : {};
    const n = (v) => typeof v === "number" ? v : 0;
    return {in: n(u.input_tokens), out: n(u.output_tokens), cr: n(u.cache_read_tokens), cw: n(u.cache_write_tokens),
      total: n(u.input_tokens) + n(u.output_tokens) + n(u.cache_write_tokens), cost: typeof u.cost === "number" ? u.cost : null};
  }
  // The conversation of a run: its RunStart's messages, then each Appended in turn; a run that
  // recorded no Appended is rebuilt from its task, replies and results.
  function messagesOf(run) {
    let messages = [];
    if (run.some((e) => e.type === "Appended")) {
      for (const e of run) {
        if (e.type === "RunStart") messages = Array.isArray(e.messages) ? e.messages.slice() : [];
        else if (e.type === "Appended" && Array.isArray(e.messages))
          messages.splice(Math.max(0, e.index | 0), Infinity, ...e.messages);
      }
      return messages;
    }
    let results = [];
    for (const e of run) {
      if (e.type === "RunStart") {
        messages = Array.isArray(e.messages) ? e.messages.slice() : [];
        if (e.task) messages.push({role: "user", content: e.task});
      } else if (e.type === "ModelReply") {
        if (results.length) { messages.push({role: "user", content: results}); results = []; }
        messages.push({role: "assistant", content: Array.isArray(e.content) ? e.content.slice() : []});
      } else if (e.type === "ToolCall") {  // a reply recorded without its content
        const last = messages[messages.length - 1];
        if (last && last.role === "assistant" && !last.content.some((b) => b && b.type === "tool_use" && b.id === e.id))
          last.content.push({type: "tool_use", id: e.id, name: e.name, input: e.input});
      } else if (e.type === "ToolResult") {
        results.push({type: "tool_result", tool_use_id: e.id, content: e.content, is_error: e.is_error});
      }
    }
    if (results.length) messages.push({role: "user", content: results});
    return messages;
  }
  // Per model call: when it and its tools ran (seconds from the run's start) and its tokens.
  // The tools' time runs from the turn's first call to its last result.
  function turnsOf(run, t0) {
    const turns = [];
    let cur = null;
    const num = (v) => typeof v === "number" ? v : 0;
    for (const e of run) {
      const at = num(e.time) - t0;
      if (e.type === "ModelRequest") { cur = {ms: at, me: null, ts: null, te: null}; turns.push(cur); }
      else if (e.type === "ModelReply") {
        if (!cur || cur.me !== null) { cur = {ms: at - num(e.seconds), me: null, ts: null, te: null}; turns.push(cur); }
        cur.me = at;
        Object.assign(cur, usageOf(e.usage));
      } else if (cur && e.type === "ToolCall") {
        cur.ts = cur.ts === null ? at : Math.min(cur.ts, at);
      } else if (cur && e.type === "ToolResult") {
        const from = at - num(e.seconds);
        cur.ts = cur.ts === null ? from : Math.min(cur.ts, from);
        cur.te = cur.te === null ? at : Math.max(cur.te, at);
      }
    }
    for (const t of turns) {
      if (t.me === null) t.me = t.ms;  // a call in flight, or one that raised
      if (t.ts !== null && t.te === null) t.te = t.ts;
      for (const k of ["ms", "me", "ts", "te"]) if (t[k] !== null) t[k] = Math.max(0, t[k]);
    }
    return turns;
  }
  function digest(run, subruns) {
    const start = run.find((e) => e.type === "RunStart") || null;
    const end = run.slice().reverse().find((e) => e.type === "RunEnd") || null;
    const t0 = start ? start.time : (run.length ? run[0].time : 0);
    const messages = messagesOf(run);
    const history = start && Array.isArray(start.messages) ? start.messages.length : 0;
    const items = conversation(messages.slice(history));
    const seconds = new Map(run.filter((e) => e.type === "ToolResult").map((e) => [str(e.id), e.seconds]));
    let errors = 0;
    for (const item of items) {
      if (item.k !== "call") continue;
      if (typeof seconds.get(item.id) === "number") item.secs = seconds.get(item.id);
      if (subruns.has(item.id)) item.sub = subruns.get(item.id);
      if (item.result && item.result.error) errors++;
    }
    let usage = end ? usageOf(end.usage) : null;
    if (!usage) {
      usage = usageOf({});
      for (const e of run) if (e.type === "ModelReply") {
        const u = usageOf(e.usage);
        for (const k of ["in", "out", "cr", "cw", "total"]) usage[k] += u[k];
        if (u.cost !== null) usage.cost = (usage.cost || 0) + u.cost;
      }
    }
    const reply = run.find((e) => e.type === "ModelReply" && e.model);
    return {
      agent: start ? str(start.agent) : (run.length ? str(run[0].agent) : ""),
      task: start ? cut(str(start.task)) : "", model: start && start.model ? str(start.model) : (reply ? str(reply.model) : ""),
      system: start ? cut(str(start.system_prompt)) : "",
      tools: start && Array.isArray(start.tools) ? start.tools.map((t) => t && typeof t === "object" ? str(t.name) : str(t)) : [],
      earlier: history ? conversation(messages.slice(0, history)) : [], items: items, errors: errors,
      turns: turnsOf(run, t0), usage: usage,
      seconds: end ? (end.seconds || end.time - t0) : (run.length ? run[run.length - 1].time - t0 : null),
      ended: !!end, stop: end ? end.stop_reason : null,
      answer: end && typeof end.answer === "string" ? cut(end.answer) : null,
      error: end && end.error ? cut(str(end.error)) : null,
    };
  }
  function parseEvents(text) {
    const found = [];
    for (const line of text.split("\n")) {
      if (!line.trim()) continue;
      try {
        const e = JSON.parse(line);
        if (e && typeof e === "object" && typeof e.type === "string") found.push(e);
      } catch (err) { /* a line that is no JSON is skipped */ }
    }
    return found;
  }
  // The top runs of a trajectory, each sub-agent's run under the tool call that started it.
  function runsOf(events) {
    const byRun = new Map();
    for (const e of events) {
      const id = str(e.run_id);
      if (!byRun.has(id)) byRun.set(id, []);
      byRun.get(id).push(e);
    }
    const parents = new Map();
    for (const [id, run] of byRun) {
      const start = run.find((e) => e.type === "RunStart");
      if (start && start.parent_run_id && start.parent_run_id !== id && byRun.has(start.parent_run_id))
        parents.set(id, [start.parent_run_id, str(start.parent_call_id)]);
    }
    const build = (id, seen) => {
      const subruns = new Map();
      for (const [child, [parent, call]] of parents)
        if (parent === id && !seen.has(child)) {
          if (!subruns.has(call)) subruns.set(call, []);
          subruns.get(call).push(build(child, new Set([...seen, child])));
        }
      return digest(byRun.get(id), subruns);
    };
    return [...byRun.keys()].filter((id) => !parents.has(id)).map((id) => build(id, new Set([id])));
  }
  function messagesRun(messages) {
    const items = conversation(messages);
    return {agent: "", task: "", model: "", system: "", tools: [], earlier: [], items: items,
      errors: items.filter((i) => i.k === "call" && i.result && i.result.error).length, turns: [], usage: usageOf({}),
      seconds: null, ended: false, stop: null, answer: null, error: null, stored: true};
  }

  const fmtInt = (n) => (n === null || n === undefined) ? "" : Math.round(n).toLocaleString("en-US");
  const fmtSecs = (n) => (n === null || n === undefined) ? "" : n < 1 ? (n < 0.01 ? (n * 1000).toFixed(1) : Math.round(n * 1000)) + " ms"
    : (n < 10 ? n.toFixed(2) : n < 100 ? n.toFixed(1) : n.toFixed(0)) + " s";
  const fmtCost = (n) => (n === null || n === undefined) ? "" : "$" + n.toFixed(n < 0.01 ? 4 : n < 1 ? 3 : 2);
  function niceStep(max, ticks) {
    const raw = max / ticks, p = Math.pow(10, Math.floor(Math.log10(raw || 1)));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }
  function legend(entries) {
    return h("div", {class: "legend"}, entries.map(([color, name]) => {
      const swatch = h("span", {class: "sw"});
      swatch.style.background = color;  // through the object model, which the policy allows
      return h("span", null, swatch, name);
    }));
  }

  // Model time against tool time: two lanes on one time axis, one segment per turn.
  function timeline(turns) {
    const W = 520, H = 120, L = 44, R = 10, T = 8, lane = 34;
    const end = Math.max(1e-3, ...turns.map((t) => Math.max(t.me || 0, t.te || 0)));
    const step = niceStep(end, 5), x = (v) => L + (W - L - R) * v / end;
    const svg = s("svg", {class: "timeline", viewBox: `0 0 ${W} ${H}`, role: "img"});
    [["model", T], ["tools", T + lane + 6]].forEach(([name, y]) => {
      svg.append(s("text", {x: L - 6, y: y + lane / 2 + 3, "text-anchor": "end"}, name));
      svg.append(s("rect", {x: L, y: y, width: W - L - R, height: lane, fill: "#f6f8fa"}));
    });
    const axisY = T + 2 * lane + 12;
    svg.append(s("line", {x1: L, x2: W - R, y1: axisY, y2: axisY, stroke: "#d0d7de"}));
    for (let v = 0; v <= end + 1e-9; v += step) {
      svg.append(s("line", {x1: x(v), x2: x(v), y1: axisY, y2: axisY + 4, stroke: "#8c959f"}));
      const label = end < 1 ? +(v * 1000).toFixed(Math.max(0, -Math.floor(Math.log10(step * 1000)))) + " ms"
        : +v.toFixed(Math.max(0, -Math.floor(Math.log10(step)))) + " s";
      svg.append(s("text", {x: x(v), y: axisY + 15, "text-anchor": "middle"}, label));
    }
    turns.forEach((t, i) => {
      const mw = Math.max(1, x(t.me) - x(t.ms));
      svg.append(s("rect", {class: "model", x: x(t.ms), y: T, width: mw, height: lane, fill: C.model, stroke: "#fff", "stroke-width": 0.5},
        s("title", null, `turn ${i + 1}: model ${fmtSecs(t.me - t.ms)}`)));
      if (t.ts !== null && t.ts !== undefined) {
        const tw = Math.max(1, x(t.te) - x(t.ts));
        svg.append(s("rect", {class: "tool", x: x(t.ts), y: T + lane + 6, width: tw, height: lane, fill: C.tool, stroke: "#fff", "stroke-width": 0.5},
          s("title", null, `turn ${i + 1}: tools ${fmtSecs(t.te - t.ts)}`)));
      }
    });
    const model = turns.reduce((a, t) => a + (t.me - t.ms), 0);
    const tools = turns.reduce((a, t) => a + (t.ts === null || t.ts === undefined ? 0 : t.te - t.ts), 0);
    return h("div", {class: "plot"}, h("h3", null, "Time per turn"),
      legend([[C.model, `model ${fmtSecs(model)}`], [C.tool, `tools ${fmtSecs(tools)}`]]), svg);
  }

  // Tokens per turn: input (less what the cache served), cache reads and output, stacked.
  function tokenBars(turns) {
    const W = 520, H = 120, L = 44, R = 10, T = 8, B = 18;
    const parts = (t) => [Math.max(0, (t.in || 0) - (t.cr || 0)), t.cr || 0, t.out || 0];
    const top = Math.max(1, ...turns.map((t) => parts(t).reduce((a, b) => a + b, 0)));
    const step = niceStep(top, 4), max = Math.ceil(top / step) * step;
    const y = (v) => T + (H - T - B) * (1 - v / max), slot = (W - L - R) / turns.length;
    const svg = s("svg", {class: "tokens", viewBox: `0 0 ${W} ${H}`, role: "img"});
    for (let v = 0; v <= max + 1e-9; v += step) {
      svg.append(s("line", {x1: L, x2: W - R, y1: y(v), y2: y(v), stroke: v ? "#eaeef2" : "#d0d7de"}));
      svg.append(s("text", {x: L - 6, y: y(v) + 3, "text-anchor": "end"}, v >= 1000 ? (v / 1000) + "k" : v));
    }
    const every = Math.ceil(turns.length / 20);
    turns.forEach((t, i) => {
      let base = 0;
      const bx = L + slot * i + slot * 0.15, bw = Math.max(1, slot * 0.7);
      const g = s("g", {class: "turn"}, s("title", null,
        `turn ${i + 1}: ${fmtInt(t.in)} in (${fmtInt(t.cr)} from cache), ${fmtInt(t.out)} out`));
      parts(t).forEach((v, k) => {
        if (v <= 0) return;
        g.append(s("rect", {x: bx, y: y(base + v), width: bw, height: y(base) - y(base + v), fill: [C.input, C.cache, C.output][k]}));
        base += v;
      });
      svg.append(g);
      if (i % every === 0) svg.append(s("text", {x: bx + bw / 2, y: H - 5, "text-anchor": "middle"}, i + 1));
    });
    return h("div", {class: "plot"}, h("h3", null, "Tokens per turn"),
      legend([[C.input, "input"], [C.cache, "cache read"], [C.output, "output"]]), svg);
  }

  function diffView(lines) {
    const cls = {"+": "add", "-": "del", " ": "ctx", "@": "gap"};
    return h("div", {class: "diff mono"}, lines.map(([op, text]) => h("div", {class: cls[op] || "ctx"}, text)));
  }

  function callView(item) {
    const error = item.result && item.result.error;
    const summary = h("summary", null,
      item.secs !== undefined ? h("span", {class: "secs"}, fmtSecs(item.secs)) : null,
      error ? h("span", {class: "badge"}, "error") : null, error ? " " : null,
      h("span", {class: "tool"}, item.name), " ", h("span", {class: "sum mono"}, item.sum));
    const body = h("div", {class: "body"});
    const el = h("details", {class: "call" + (error ? " error" : ""), "data-tool": item.name}, summary, body);
    let filled = false;
    const fill = () => {  // the body is built when first opened
      if (filled) return;
      filled = true;
      if (item.diff) {
        body.append(h("div", {class: "label"}, item.name === "Write" ? "wrote " : "edited ", h("span", {class: "mono"}, item.file)));
        body.append(diffView(item.diff));
      }
      if (item.cmd !== undefined) body.append(h("div", {class: "label"}, "command"), h("pre", {class: "out term"}, "$ " + item.cmd));
      if (item.input !== undefined) body.append(h("div", {class: "label"}, "input"), h("pre", {class: "out"}, item.input));
      if (item.result) {
        body.append(h("div", {class: "label"}, error ? "error" : (item.name === "Bash" ? "output" : "result")));
        body.append(h("pre", {class: "out" + (error ? " error" : item.name === "Bash" ? " term" : "")}, item.result.text || "(empty)"));
      } else {
        body.append(h("div", {class: "label"}, "no result"));
      }
      for (const sub of item.sub || []) body.append(h("div", {class: "sub"}, runView(sub, "Sub-agent " + (sub.agent || "?"))));
    };
    el.addEventListener("toggle", () => { if (el.open) fill(); });
    el._fill = fill;
    return el;
  }

  function itemView(item) {
    if (item.k === "call") return callView(item);
    if (item.k === "result")
      return h("div", {class: "msg"}, h("div", {class: "who"}, "tool result" + (item.error ? " (error)" : "")),
        h("pre", {class: "body out" + (item.error ? " error" : "")}, item.text));
    const who = {user: "User", assistant: "Assistant", thinking: "Thinking"}[item.k] || item.k;
    return h("div", {class: "msg " + item.k}, h("div", {class: "who"}, who), h("div", {class: "body"}, item.text));
  }

  // A run; `nested` names a run shown under another (a sub-agent's, or the next run of a file).
  function runView(run, nested) {
    const root = h("div", {class: "run"});
    const u = run.usage || {};
    const first = (run.task || "").split("\n")[0];
    if (!nested) root.append(h("h1", null, first || page.title));
    else root.append(h("h2", null, nested + (first ? ": " + first : "")));
    if (run.stored) root.append(h("div", {class: "meta"}, h("span", null, "a stored conversation: ", h("b", null, `${run.items.length} items`)),
      run.errors ? h("span", {class: "st-error"}, `${run.errors} tool error${run.errors > 1 ? "s" : ""}`) : null));
    else root.append(h("div", {class: "meta"},
      run.model ? h("span", null, "model ", h("b", null, run.model)) : null,
      h("span", null, "turns ", h("b", null, String(run.turns.length))),
      h("span", null, "tokens ", h("b", null, fmtInt(u.total)), ` (${fmtInt(u.in)} in, ${fmtInt(u.out)} out` + (u.cr ? `, ${fmtInt(u.cr)} cache read` : "") + ")"),
      u.cost !== null && u.cost !== undefined ? h("span", null, "cost ", h("b", null, fmtCost(u.cost))) : null,
      run.seconds !== null ? h("span", null, "time ", h("b", null, fmtSecs(run.seconds))) : null,
      h("span", null, "stop ", h("b", {class: "stop"}, run.ended ? (run.stop || "error") : "still running")),
      run.errors ? h("span", {class: "st-error"}, `${run.errors} tool error${run.errors > 1 ? "s" : ""}`) : null));
    if (run.error) root.append(h("div", {class: "banner run-error"}, h("b", null, "The run ended with an error"), h("pre", null, run.error)));
    if (run.turns.length) root.append(h("div", {class: "plots"}, timeline(run.turns), tokenBars(run.turns)));
    if (!nested) root.append(h("h2", null, "Conversation"));
    if (run.system) root.append(h("details", {class: "system"}, h("summary", null, h("span", {class: "tool"}, "System prompt"),
      run.tools.length ? [" ", h("span", {class: "sum"}, "tools: " + run.tools.join(", "))] : null), h("pre", {class: "body"}, run.system)));
    if (run.earlier && run.earlier.length) root.append(h("details", {class: "earlier"},
      h("summary", null, h("span", {class: "tool"}, `${run.earlier.length} earlier items`)), h("div", {class: "body"}, run.earlier.map(itemView))));
    const convo = h("div", {class: "conversation"}, run.items.map(itemView));
    if (!run.items.length) convo.append(h("p", {class: "empty"}, "No messages."));
    root.append(convo);
    if (run.answer !== null && run.answer !== undefined) root.append(h("div", {class: "answer"}, h("b", null, "Answer"), h("div", {style: null, class: "body"}, run.answer)));
    return root;
  }

  function showRuns(runs) {
    const frag = document.createDocumentFragment();
    runs.forEach((run, i) => frag.append(runView(run, i ? `Run ${i + 1}` : null)));
    if (!runs.length) frag.append(h("p", {class: "empty"}, "No run in this file."));
    return frag;
  }

  // -- a batch: the table, its sorting and filter, and each task's run on demand --------------
  const COLUMNS = [["id", "task", false], ["status", "status", false], ["score", "score", true], ["turns", "turns", true],
    ["tokens", "tokens", true], ["cost", "cost", true], ["seconds", "seconds", true], ["error", "error", false]];
  const state = {key: null, desc: false, status: "", text: ""};
  let tableView = null, tbody = null, shownCount = null;

  function cell(row, key) {
    const v = row[key];
    if (key === "id") return row.run !== null ? h("a", {href: "#task=" + encodeURIComponent(row.id), onclick: go("#task=" + encodeURIComponent(row.id))}, row.id) : row.id;
    if (key === "status") return h("span", {class: "st st-" + row.status}, row.status);
    if (key === "tokens") return fmtInt(v);
    if (key === "cost") return fmtCost(v);
    if (key === "seconds") return v === null || v === undefined ? "" : v.toFixed(1);
    if (key === "score") return v === null || v === undefined ? "" : String(Math.round(v * 1000) / 1000);
    return v === null || v === undefined ? "" : String(v);
  }
  function compare(a, b) {
    const k = state.key, x = a[k], y = b[k];
    const none = (v) => v === null || v === undefined;
    if (none(x) || none(y)) return none(x) - none(y);  // empty cells last either way
    const c = typeof x === "number" && typeof y === "number" ? x - y : String(x).localeCompare(String(y), "en", {numeric: true});
    return state.desc ? -c : c;
  }
  function fillTable() {
    let rows = page.rows.filter((r) => (!state.status || r.status === state.status) && (!state.text || r.id.includes(state.text)));
    if (state.key) rows = rows.slice().sort(compare);
    const frag = document.createDocumentFragment();
    for (const row of rows) {  // each row's element is made once, then only moved
      row.tr = row.tr || h("tr", {"data-id": row.id, "data-status": row.status},
        COLUMNS.map(([key, , num]) => h("td", {class: (num ? "num " : "") + "c-" + key + (key === "error" ? " err" : ""), title: key === "error" ? row.error : null}, cell(row, key))));
      frag.append(row.tr);
    }
    tbody.replaceChildren(frag);
    shownCount.textContent = `${rows.length} of ${page.rows.length} shown`;
    for (const th of tableView.querySelectorAll("th")) {
      th.classList.toggle("sorted-asc", th.dataset.key === state.key && !state.desc);
      th.classList.toggle("sorted-desc", th.dataset.key === state.key && state.desc);
    }
  }
  function batchView() {
    const counts = {};
    let tokens = 0, cost = null, scored = 0, score = 0;
    for (const r of page.rows) {
      counts[r.status] = (counts[r.status] || 0) + 1;
      tokens += r.tokens || 0;
      if (typeof r.cost === "number") cost = (cost || 0) + r.cost;
      if (typeof r.score === "number") { scored++; score += r.score; }
    }
    const select = h("select", {id: "status-filter"}, h("option", {value: ""}, `all statuses (${page.rows.length})`),
      Object.keys(counts).sort().map((st) => h("option", {value: st}, `${st} (${counts[st]})`)));
    select.addEventListener("change", () => { state.status = select.value; fillTable(); });
    const search = h("input", {id: "id-filter", type: "search", placeholder: "task id contains…"});
    search.addEventListener("input", () => { state.text = search.value; fillTable(); });
    shownCount = h("span", {class: "shown"});
    const head = h("tr", null, COLUMNS.map(([key, label, num]) => {
      const th = h("th", {class: num ? "num" : null, "data-key": key}, label);
      th.addEventListener("click", () => {
        if (state.key === key) state.desc = !state.desc; else { state.key = key; state.desc = num; }
        fillTable();
      });
      return th;
    }));
    tbody = h("tbody");
    tableView = h("div", {class: "batch"},
      h("h1", null, page.title),
      h("div", {class: "meta"}, Object.entries(page.settings || {}).map(([k, v]) => h("span", null, k + " ", h("b", null, String(v))))),
      h("div", {class: "meta counts"}, Object.keys(counts).sort().map((st) => h("span", null, h("span", {class: "st st-" + st}, st), " " + counts[st])),
        h("span", null, "tokens ", h("b", null, fmtInt(tokens))), cost !== null ? h("span", null, "cost ", h("b", null, fmtCost(cost))) : null,
        scored ? h("span", null, "mean score ", h("b", null, (score / scored).toFixed(3))) : null),
      h("div", {class: "bar"}, select, search, shownCount),
      h("table", {id: "tasks"}, h("thead", null, head), tbody));
    fillTable();
    return tableView;
  }

  const runCache = new Map();
  function embeddedRuns(index) {
    if (!runCache.has(index)) {
      const block = document.getElementById("run-" + index);
      runCache.set(index, block ? runsOf(parseEvents(block.textContent)) : []);
    }
    return runCache.get(index);
  }
  // A task's run shows in place of the table (the address says which: #task=ID); the link's
  // click draws it at once, and the hashchange that follows finds it drawn.
  let shown = null, tableScroll = 0;
  function route() {
    const m = /^#task=(.*)$/.exec(location.hash);
    const row = m ? page.rows.find((r) => r.id === decodeURIComponent(m[1])) : null;
    const want = row && row.run !== null ? row.id : null;
    if (want === shown) return;
    if (row && want !== null && document.readyState === "loading" && !document.getElementById("run-" + row.run)) {
      document.addEventListener("DOMContentLoaded", route, {once: true});  // its run is not read yet
      return;
    }
    if (shown === null) tableScroll = window.scrollY;
    shown = want;
    const old = document.querySelector(".task-run");
    if (old) old.remove();
    if (row && want !== null) {
      const view = h("div", {class: "task-run"}, h("p", null, h("a", {href: "#", id: "back", onclick: go("")}, "← all tasks"), " ",
        h("span", {class: "st st-" + row.status}, row.status), " ", h("span", {class: "mono"}, row.id)),
        showRuns(embeddedRuns(row.run)));
      tableView.hidden = true;
      app.append(view);
      window.scrollTo(0, 0);
    } else {
      tableView.hidden = false;
      window.scrollTo(0, tableScroll);
    }
  }
  function go(hash) {
    return (event) => {
      if (event.button || event.ctrlKey || event.metaKey || event.shiftKey) return;  // a new tab or window
      event.preventDefault();
      location.hash = hash;
      route();
    };
  }

  function ready() {
    document.body.setAttribute("data-ready", "1");
    // when the first frame with the page in it was drawn, in ms from the start of the navigation
    requestAnimationFrame(() => setTimeout(() =>
      document.body.setAttribute("data-drawn-ms", String(Math.round(performance.now()))), 0));
  }
  app.textContent = "";
  if (page.kind === "batch") {
    app.append(batchView());
    window.addEventListener("hashchange", route);
    route();
    ready();
  } else {
    const draw = () => {
      app.append(showRuns(page.messages ? [messagesRun(page.messages)] : embeddedRuns(page.run)));
      ready();
    };
    if (document.readyState === "loading" && !page.messages) document.addEventListener("DOMContentLoaded", draw, {once: true});
    else draw();
  }
})();
"""
