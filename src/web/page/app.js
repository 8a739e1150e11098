// The Mevra page: a view of the server's state as the gateway reports it.
// Every change arrives as an event on /api/events and redraws its part;
// every action is one POST to the JSON API.  Catalogue text is only ever
// put into the page as text (textContent), never as markup.
"use strict";

const state = {
  connected: false, stream: false, now: { playing: false }, queue: [], mode: {}, modes: [],
  playlists: [], disc: { ready: false }, retrieval: { phase: "idle" },
  album: null, playlist: null, nowAt: 0, volume: null, volumeControl: false,
  access: { pin: false, party: false, role: "admin" },
};
const $ = (id) => document.getElementById(id);

// Elements are built here and nowhere else: strings become text nodes.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== false && v != null) e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat()) {
    if (c == null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
}

// A refusal for want of the PIN asks for it; the request is not repeated.
function refused(res, data) {
  if (res.status === 401) askPin("This needs the PIN.");
  else toast(data.error || `${res.status} ${res.statusText}`);
}

async function post(path, body) {
  try {
    const res = await fetch(path, {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {}), credentials: "same-origin",
    });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) refused(res, data);
    return res.ok ? data : null;
  } catch (e) {
    toast("The gateway cannot be reached");
    return null;
  }
}

async function get(path) {
  try {
    const res = await fetch(path, { credentials: "same-origin" });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) { refused(res, data); return null; }
    return data;
  } catch (e) {
    toast("The gateway cannot be reached");
    return null;
  }
}

// Every time on the page in one form: m:ss, or h:mm:ss past an hour.
const fmt = (s) => {
  s = Math.max(0, Math.round(s));
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = String(s % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
};
// The catalogue writes durations as "MM:SS".
const seconds = (d) => {
  const m = /^(\d+):(\d\d)$/.exec(d || "");
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
};
const dur = (t) => {
  const s = t.seconds || seconds(t.duration);
  return s ? fmt(s) : "";
};
const trackName = (t) => t.title || `Album ${t.album}, track ${t.track}`;
// A disc in the drive never has a cover: the page's own placeholder.
const artUrl = (album) => album > 0 && album <= 9999 ? `api/art/${album}` : "cover.svg";
const art = (album, cls) => el("img", { class: `art ${cls || "thumb"}`, src: artUrl(album), alt: "", loading: "lazy", decoding: "async" });
const btn = (label, title, onclick, cls) =>
  el("button", { type: "button", class: cls || "icon", title, "aria-label": title, onclick }, label);
const adminBtn = (label, title, onclick, cls) => {
  const b = btn(label, title, onclick, cls);
  b.dataset.admin = "";
  return b;
};
// On a phone a row's actions open under it, one thumb press away; a row
// stays open when its list is drawn anew.
const openRows = new Set();
const rowKey = (li) => `${li.parentElement && li.parentElement.id}:${li.dataset.album}/${li.dataset.track}/${li.dataset.name}`;
const moreBtn = () => btn("⋯", "More actions", (e) => {
  const li = e.currentTarget.closest("li");
  const open = li.classList.toggle("open");
  if (open) openRows.add(rowKey(li)); else openRows.delete(rowKey(li));
  e.currentTarget.setAttribute("aria-expanded", String(open));
}, "icon more");
function reopen(list) {
  for (const li of list.children) if (openRows.has(rowKey(li))) li.classList.add("open");
  return list;
}

// ---- connection ----
function drawLink() {
  const l = $("link");
  const up = state.stream && state.connected && state.access.role !== "none";
  l.className = "link " + (up ? "up" : "down");
  l.textContent = state.access.role === "none" ? "the PIN is needed"
    : !state.stream ? "gateway not reachable — retrying"
    : state.connected ? "connected" : "server not connected — retrying";
  document.body.classList.toggle("offline", !up);
}

// ---- now playing ----
function drawNow() {
  const n = state.now;
  $("now-title").textContent = n.playing ? trackName(n) : "Nothing playing";
  $("now-artist").textContent = n.playing ? n.artist || "" : "";
  $("now-album").textContent = n.playing && n.album_title ? `${n.album_title} (album ${n.album})` : "";
  const src = artUrl(n.playing ? n.album : 0);
  if ($("now-art").getAttribute("src") !== src) $("now-art").setAttribute("src", src);
  const pause = $("pause");
  const paused = n.playing && n.paused;
  pause.querySelector(".label").textContent = paused ? "Resume" : "Pause";
  pause.title = paused ? "Resume (space)" : "Pause (space)";
  pause.setAttribute("aria-pressed", String(paused));
  pause.firstElementChild.textContent = paused ? "▶" : "❚❚";
  drawSession();
  tick();
}

function remainingNow() {
  const n = state.now;
  if (!n.playing) return 0;
  // Before the player has told its time, the whole track is still to come.
  const base = n.remaining > 0 ? n.remaining : n.seconds || 0;
  const left = base * 1000 - (n.age_ms || 0) - (n.paused ? 0 : performance.now() - state.nowAt);
  return Math.max(0, left / 1000);
}

function tick() {
  const n = state.now;
  const length = n.seconds || 0;
  const left = remainingNow();
  const done = n.playing && length ? Math.min(1, Math.max(0, (length - left) / length)) : 0;
  $("now-bar").style.width = `${(done * 100).toFixed(2)}%`;
  $("now-elapsed").textContent = n.playing ? fmt(length ? Math.max(0, length - left) : 0) : "";
  $("now-remaining").textContent = n.playing ? `-${fmt(left)}` : "";
  $("now-state").textContent = !n.playing ? "stopped" : n.paused ? "paused" : "playing";
}

function setNow(now) {
  state.now = now || { playing: false };
  state.nowAt = performance.now();
  if (state.now.paused) {
    // Frozen where the report left it.
    state.now.remaining = Math.max(0, state.now.remaining);
    state.now.age_ms = 0;
  }
  drawNow();
  drawQueue();
}

// ---- the phone's lock screen and notification ----
function drawSession() {
  if (!("mediaSession" in navigator)) return;
  const n = state.now;
  const ms = navigator.mediaSession;
  if (!n.playing) {
    ms.metadata = null;
    ms.playbackState = "none";
    return;
  }
  const key = `${n.album}/${n.track}/${n.title}`;
  if (state.sessionKey !== key) {
    state.sessionKey = key;
    const src = new URL(artUrl(n.album), location.href).href;
    ms.metadata = new MediaMetadata({
      title: trackName(n), artist: n.artist || "", album: n.album_title || "",
      artwork: [{ src, sizes: "512x512" }],
    });
  }
  ms.playbackState = n.paused ? "paused" : "playing";
}

function wireSession() {
  if (!("mediaSession" in navigator)) return;
  const ms = navigator.mediaSession;
  const on = (action, f) => { try { ms.setActionHandler(action, f); } catch (e) { /* not offered here */ } };
  // The server pauses and resumes with one request.
  on("play", () => post(state.now.playing && state.now.paused ? "/api/pause" : "/api/go"));
  on("pause", () => { if (state.now.playing && !state.now.paused) post("/api/pause"); });
  on("nexttrack", () => post("/api/skip"));
  on("stop", () => post("/api/stop"));
}

// ---- volume ----
function drawVolume() {
  const v = $("volume");
  v.disabled = !state.volumeControl;
  v.title = state.volumeControl ? "Volume" : "The server has no volume control";
  if (state.volume != null && document.activeElement !== v) v.value = state.volume;
  $("volume-value").textContent = state.volume != null ? `${state.volume}` : state.volumeControl ? "" : "n/a";
}

let volumeTimer = 0;
function volumeMoved() {
  clearTimeout(volumeTimer);
  const v = Number($("volume").value);
  $("volume-value").textContent = `${v}`;
  volumeTimer = setTimeout(() => post("/api/volume", { volume: v }), 120);
}

// ---- queue ----
function queueRow(t) {
  const playing = t.position === 1 && state.now.playing && state.now.album === t.album && state.now.track === t.track;
  const key = { album: t.album, track: t.track };
  return el("li", {
    class: (playing ? "playing " : "") + (t.online === false ? "offline" : ""),
    dataset: { album: t.album, track: t.track },
  },
  art(t.album),
  el("span", { class: "grow" },
    el("span", { class: "title" }, trackName(t)),
    el("span", { class: "sub" }, el("span", { class: "dur-inline" }, dur(t) ? `${dur(t)} · ` : ""),
      [t.artist, t.album_title].filter(Boolean).join(" — "))),
  el("span", { class: "dur" }, dur(t)),
  el("span", { class: "actions", "data-admin": true },
    moreBtn(),
    btn("▲", "Move up", () => post("/api/queue/up", key)),
    btn("▼", "Move down", () => post("/api/queue/down", key)),
    btn("⤒", "Play next", () => post("/api/queue/next", key)),
    playing ? null : btn("▶", "Play now", () => post("/api/queue/now", key)),
    btn("✕", "Remove", () => post("/api/queue/delete", key))));
}

function drawQueue() {
  const q = $("queue");
  q.replaceChildren(...state.queue.map(queueRow));
  reopen(q);
  if (!state.queue.length) q.append(el("li", { class: "muted" }, "The queue is empty: the DJ picks by the playing mode."));
  const total = state.queue.reduce((s, t) => s + (t.seconds || 0), 0);
  $("queue-total").textContent = state.queue.length ? `${state.queue.length} · ${fmt(total)}` : "";
}

// ---- catalogue ----
function trackRow(t, withAlbum) {
  const key = { album: t.album, track: t.track };
  return el("li", { class: t.online === false ? "offline" : "", dataset: { album: t.album, track: t.track } },
    withAlbum ? art(t.album) : el("span", { class: "num" }, t.track),
    el("span", { class: "grow" },
      el("span", { class: "title" }, trackName(t)),
      el("span", { class: "sub" },
        el("span", { class: "dur-inline" }, dur(t) ? `${dur(t)} · ` : ""),
        [t.artist, withAlbum ? t.album_title : null].filter(Boolean).join(" — "),
        t.status && t.status !== "-" ? [" ", el("span", { class: "badge" }, { S: "shortlist", N: "no random", U: "unplayable" }[t.status] || t.status)] : null,
        t.online === false ? [" ", el("span", { class: "badge" }, "not ripped")] : null)),
    el("span", { class: "dur" }, dur(t)),
    el("span", { class: "actions" },
      btn("+", "Add to the queue", () => post("/api/queue/add", key), "icon primary keep"),
      state.access.role === "guest" ? null : moreBtn(),
      adminBtn("▶", "Play now", () => post("/api/queue/now", key)),
      withAlbum ? null : markMenu(t)));
}

function markMenu(t) {
  const s = el("select", { "aria-label": "Mark the track", title: "Mark the track", "data-admin": true },
    el("option", { value: "" }, "mark…"),
    el("option", { value: "normal" }, "normal"),
    el("option", { value: "shortlist" }, "shortlist"),
    el("option", { value: "noselect" }, "not at random"),
    el("option", { value: "unplayable" }, "unplayable"),
    el("option", { value: "offline" }, "offline (deletes the audio)"),
    el("option", { value: "rip" }, "rip from CD"));
  s.addEventListener("change", async () => {
    const mark = s.value;
    s.value = "";
    if (!mark) return;
    if (mark === "rip") return post("/api/cd/rip", { album: t.album, track: t.track });
    if (mark === "offline" && !confirm(`Take "${trackName(t)}" offline? Its audio file is deleted.`)) return;
    post("/api/mark", { album: t.album, track: t.track, mark });
  });
  return s;
}

function albumRow(a) {
  return el("li", { dataset: { album: a.number } },
    el("span", { class: "num" }, a.number),
    el("a", { class: "open grow", href: `#album-${a.number}`, onclick: (e) => { e.preventDefault(); openAlbum(a.number); } },
      art(a.number),
      el("span", { class: "grow" },
        el("span", { class: "title" }, a.title || `Album ${a.number}`),
        el("span", { class: "sub" }, a.artist, el("span", { class: "count" }, ` · ${a.online}/${a.tracks} tracks · ${dur(a)}`)))),
    el("span", { class: "actions" },
      btn("+", "Add the whole album", () => post("/api/queue/add", { album: a.number }), "icon primary keep")));
}

let searchSeq = 0;
async function runSearch() {
  const q = $("search").value.trim();
  const seq = ++searchSeq;
  const data = q ? await get(`/api/search?q=${encodeURIComponent(q)}&limit=100`) : await get("/api/albums?limit=200");
  if (!data || seq !== searchSeq) return;
  const out = $("results");
  const parts = [];
  if (q) {
    parts.push(el("div", { class: "results-head" }, `Albums (${data.albums.length})`));
    parts.push(el("ul", { class: "list", id: "result-albums" }, data.albums.map(albumRow)));
    parts.push(el("div", { class: "results-head" }, `Tracks (${data.tracks.length}${data.more ? "+" : ""})`));
    parts.push(el("ul", { class: "list", id: "result-tracks" }, data.tracks.map((t) => trackRow(t, true))));
    if (!data.albums.length && !data.tracks.length) parts.push(el("p", { class: "muted" }, "Nothing matches."));
  } else {
    parts.push(el("div", { class: "results-head" }, `${data.total} albums`));
    parts.push(el("ul", { class: "list grid", id: "result-albums" }, data.albums.map(albumRow)));
  }
  out.replaceChildren(...parts);
}

async function openAlbum(n) {
  const a = await get(`/api/albums/${n}`);
  if (!a) return;
  state.album = a;
  drawAlbum();
  $("album-view").scrollIntoView({ block: "nearest" });
}

function drawAlbum() {
  const v = $("album-view");
  const a = state.album;
  $("library").classList.toggle("album-open", !!a);
  if (!a) { v.hidden = true; return; }
  v.hidden = false;
  v.replaceChildren(
    el("div", { class: "album-head" },
      art(a.number, "album-art"),
      el("div", { class: "grow" },
        el("h3", { id: "album-title" }, a.title || `Album ${a.number}`),
        el("div", { class: "muted", id: "album-artist" }, `${a.artist} · album ${a.number} · ${dur(a)}`),
        el("div", { class: "inline" },
          btn("Add album", "Add the whole album to the queue", () => post("/api/queue/add", { album: a.number }), "primary"),
          btn("Close", "Close the album", () => { state.album = null; drawAlbum(); }, ""),
          el("span", { "data-admin": true }, btn("Delete", "Delete the album, its audio files and its cover",
            () => deleteAlbum(a), "danger"))))),
    el("ol", { class: "list", id: "album-tracks" }, a.track_list.map((t) => trackRow(t, false))));
}

// The album goes with its audio files and cover, once confirmed; while one
// of its tracks plays or is queued, only after a second confirmation.
async function deleteAlbum(a) {
  const name = a.title || `album ${a.number}`;
  if (!confirm(`Delete "${name}" with its audio files and cover? This cannot be undone.`)) return;
  const res = await fetch("/api/albums/delete", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ album: a.number }), credentials: "same-origin",
  }).catch(() => null);
  if (!res) return toast("The gateway cannot be reached");
  const data = await res.json().catch(() => ({}));
  if (res.status === 409 && data.queued) {
    if (!confirm(`A track of "${name}" plays or is queued. Delete it all the same?`)) return;
    if (!await post("/api/albums/delete", { album: a.number, force: true })) return;
  } else if (!res.ok) {
    return refused(res, data);
  }
  state.album = null;
  drawAlbum();
  toast(`Deleted "${name}"`);
}

// ---- playlists ----
// The playlist becomes the queue; what the queue held is dropped, but for
// a playing track, which stays at its head.
function loadPlaylist(name) {
  const dropped = state.queue.length - (state.now.playing ? 1 : 0);
  if (dropped > 0 && !confirm(`Replace the queue with the playlist "${name}"?`)) return;
  post("/api/playlists/load", { name });
}

function drawPlaylists() {
  const list = $("playlists");
  list.replaceChildren(...state.playlists.map((name) => el("li", { dataset: { name } },
    el("a", { class: "open grow", href: "#", onclick: (e) => { e.preventDefault(); openPlaylist(name); } },
      el("span", { class: "title" }, name)),
    el("span", { class: "actions", "data-admin": true },
      moreBtn(),
      btn("Load", "Make it the queue", () => loadPlaylist(name), ""),
      btn("Append", "Append to the queue", () => post("/api/playlists/append", { name }), ""),
      btn("Select", "Pick from it when the queue is empty", () => post("/api/selection", { name, mode: "Playlist" }), ""),
      btn("✕", "Delete the playlist", () => {
        if (confirm(`Delete the playlist "${name}"?`)) post("/api/playlists/delete", { name });
      })))));
  if (!state.playlists.length) list.append(el("li", { class: "muted" }, "No playlists yet: save the queue as one."));
  const sel = state.mode.selection;
  $("selection").textContent = sel ? `selection: ${sel}` : "no selection playlist";
}

async function openPlaylist(name) {
  const p = await get(`/api/playlists/${encodeURIComponent(name)}`);
  if (!p) return;
  state.playlist = p;
  drawPlaylist();
}

function drawPlaylist() {
  const v = $("playlist-view");
  const p = state.playlist;
  if (!p) { v.hidden = true; return; }
  v.hidden = false;
  v.replaceChildren(
    el("div", { class: "card-head" },
      el("h3", { class: "grow" }, p.name),
      adminBtn("Load", "Make it the queue", () => loadPlaylist(p.name), ""),
      adminBtn("Append to queue", "Append to the queue", () => post("/api/playlists/append", { name: p.name }), "primary"),
      btn("Close", "Close the playlist", () => { state.playlist = null; drawPlaylist(); }, "")),
    el("ol", { class: "list" }, p.entries.map((t) => el("li", {},
      art(t.album),
      el("span", { class: "grow" }, el("span", { class: "title" }, trackName(t)),
        el("span", { class: "sub" }, el("span", { class: "dur-inline" }, dur(t) ? `${dur(t)} · ` : ""),
          [t.artist, t.album_title].filter(Boolean).join(" — "))),
      el("span", { class: "dur" }, dur(t)),
      el("span", { class: "actions" },
        btn("+", "Add to the queue", () => post("/api/queue/add", { album: t.album, track: t.track }), "icon primary keep"),
        state.access.role === "guest" ? null : moreBtn(),
        adminBtn("▶", "Play now", () => post("/api/queue/now", { album: t.album, track: t.track })),
        adminBtn("✕", "Remove from the playlist", () => post("/api/playlists/remove", { name: p.name, album: t.album, track: t.track })))))));
}

// ---- mode ----
function drawMode() {
  const s = $("mode");
  const names = state.modes.length ? state.modes : ["Undefined", "Console", "Jukebox", "Random", "Mixed", "Playlist", "Play-Mixed"];
  const current = state.mode.name || "";
  const options = names.map((m) => el("option", { value: m, selected: m === current }, m));
  if (current && !names.includes(current)) options.push(el("option", { value: current, selected: true }, current));
  if (!current) options.unshift(el("option", { value: "", selected: true }, "unknown"));
  s.replaceChildren(...options);
  drawPlaylists();
}

// ---- drive ----
function lookupText(d) {
  if (d.freedb > 0) return d.freedb === 1 ? "1 match in the CD databases." : `${d.freedb} matches in the CD databases.`;
  if (d.freedb < 0) return `The lookup failed: ${d.lookup_failure || `error ${d.freedb}`}`;
  return "No match in the CD databases.";
}

function drawDrive() {
  const d = state.disc;
  const box = $("disc");
  if (!d.ready) {
    box.replaceChildren(el("p", {}, "No disc in the drive."));
  } else {
    const what = d.identified === "known" && d.catalogue
      ? `Album ${d.album}: ${d.catalogue.artist} — ${d.catalogue.title}`
      : d.identified === "new" ? "A disc not in the catalogue"
      : d.identified === "looking_up" ? "A disc being looked up in the CD databases"
      : "A disc waits to be identified";
    const count = d.tracks === 1 ? "1 track" : `${d.tracks} tracks`;
    box.replaceChildren(
      el("div", { class: "album-head" },
        art(d.identified === "known" ? d.album : 0, "album-art"),
        el("div", { class: "grow" },
          el("p", { id: "disc-what" }, el("strong", {}, what)),
          el("p", { class: "muted", id: "disc-facts" }, `disc ${d.disc_id} · ${count}`),
          d.identified === "new" ? el("p", { id: "disc-lookup" }, lookupText(d)) : null)));
  }
  // A new disc can be made an album from one of its CD database matches.
  const adding = d.ready && d.identified !== "known";
  $("add-disc-form").hidden = !adding;
  if (adding && state.matchesOf !== d.disc_id) loadMatches(d.disc_id);
  if (!adding) state.matchesOf = null;
  const r = state.retrieval;
  const t = r.track ? `${trackName(r.track)} (album ${r.track.album}, track ${r.track.track})` : "";
  const phase = {
    idle: "Nothing to rip.", waiting: `Insert the disc of ${t}.`, ripping: `Ripping ${t}…`,
    done: `Ripped ${t}.`, failed: `Ripping ${t} failed.`, cancelled: `Ripping ${t} was cancelled.`,
  }[r.phase] || r.phase;
  $("retrieval").textContent = phase + (r.ripped && r.ripped.length ? ` ${r.ripped.length} ripped so far.` : "") + (r.alert ? ` ${r.alert}` : "");
}

async function loadMatches(discId) {
  state.matchesOf = discId;
  const m = state.access.role === "admin" ? await get("/api/cd/matches") : null;
  const options = (m ? m.matches : []).filter((x) => x.found)
    .map((x) => el("option", { value: x.match },
      `${x.match}. ${x.artist} — ${x.title}${x.year ? ` (${x.year})` : ""} · ${x.source === "musicbrainz" ? "MusicBrainz" : `CDDB ${x.category}`}`));
  options.push(el("option", { value: 0 }, "No match: placeholder titles"));
  $("add-disc-match").replaceChildren(...options);
}

async function addDisc(e) {
  e.preventDefault();
  const r = await post("/api/cd/add", { match: Number($("add-disc-match").value), rip: $("add-disc-rip").checked });
  if (r) toast(`The disc is album ${r.album}` + (r.ripping ? "; its tracks are queued for ripping" : ""));
}

// ---- events ----
function applyState(s) {
  state.connected = s.connected;
  state.now = s.now; state.nowAt = performance.now();
  state.queue = s.queue; state.mode = s.mode; state.modes = s.modes;
  state.playlists = s.playlists; state.disc = s.disc; state.retrieval = s.retrieval;
  state.volume = s.volume; state.volumeControl = !!s.volume_control;
  if (!s.connected) state.now = { playing: false };
  drawLink(); drawNow(); drawQueue(); drawMode(); drawDrive(); drawVolume();
  if (state.album) openAlbum(state.album.number);
  runSearch();
}

function onAlbum(e) {
  const a = e.album;
  if (state.album && state.album.number === e.number) {
    if (a) { state.album = a; drawAlbum(); } else { state.album = null; drawAlbum(); }
  }
  // The queue shows the catalogue's texts: refresh the entries of this album.
  if (a && state.queue.some((t) => t.album === e.number)) {
    state.queue = state.queue.map((t) => t.album === e.number
      ? Object.assign({}, t, a.track_list[t.track - 1] || {}, { position: t.position }) : t);
    drawQueue();
  }
  if (state.now.playing && state.now.album === e.number && a && a.track_list[state.now.track - 1]) {
    Object.assign(state.now, a.track_list[state.now.track - 1], { album_title: a.title });
    drawNow();
  }
  if ($("search").value.trim() === "" || e.number) debounceSearch();
}

let events = null;
function connect() {
  if (events) events.close();
  events = new EventSource("/api/events");
  events.onopen = () => { state.stream = true; drawLink(); };
  events.onerror = () => {
    state.stream = false;
    drawLink();
    // A stream refused for want of the PIN is not retried by the browser.
    if (events.readyState === EventSource.CLOSED) setTimeout(checkAccess, 2000);
  };
  const on = (name, f) => events.addEventListener(name, (m) => f(JSON.parse(m.data)));
  on("state", (s) => { state.stream = true; applyState(s); });
  on("connection", (c) => {
    state.connected = c.connected;
    // Whatever played is not known to play on.
    if (!c.connected) setNow({ playing: false });
    drawLink();
  });
  on("queue", (q) => { state.queue = q.queue; drawQueue(); });
  on("now", setNow);
  on("mode", (m) => { state.mode = m; drawMode(); });
  on("volume", (v) => { state.volume = v.volume; drawVolume(); });
  on("playlist", (p) => {
    state.playlists = p.playlists;
    drawPlaylists();
    if (state.playlist && state.playlist.name === p.name) p.deleted ? (state.playlist = null, drawPlaylist()) : openPlaylist(p.name);
  });
  on("album", onAlbum);
  on("album_deleted", (e) => onAlbum({ number: e.number, album: null }));
  on("disc", (d) => { state.disc = d; drawDrive(); });
  on("retrieval", (r) => { state.retrieval = r; drawDrive(); });
  on("alert", (a) => toast(a.text));
  on("service", () => toast("The server is stopping"));
}

let searchTimer = 0;
function debounceSearch() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(runSearch, 120);
}

// ---- the PIN and party mode ----
function drawAccess() {
  const a = state.access;
  document.body.classList.toggle("guest", a.role !== "admin");
  const role = $("role");
  role.hidden = !(a.pin && a.role === "guest");
  role.textContent = "guest";
  $("access-text").textContent = !a.pin ? "No PIN is set: everyone on the network may run the jukebox."
    : a.role === "admin" ? "The PIN is kept in this browser."
    : a.party ? "Party mode: you may search and add to the queue; the rest needs the PIN."
    : "This jukebox needs the PIN.";
  $("pin-open").hidden = !a.pin || a.role === "admin";
  $("pin-forget").hidden = !a.pin || a.role !== "admin";
}

async function checkAccess() {
  const a = await get("/api/access");
  if (!a) { setTimeout(checkAccess, 2000); return; }
  if (a.stale) await post("/api/logout");
  state.access = a;
  drawAccess();
  drawLink();
  if (a.role === "none") { askPin("This jukebox asks for a PIN."); return; }
  connect();
}

function askPin(why) {
  const d = $("pin-dialog");
  $("pin-why").textContent = why;
  if (!d.open) d.showModal();
  $("pin-input").focus();
}

async function sendPin(e) {
  e.preventDefault();
  const pin = $("pin-input").value;
  const r = await post("/api/login", { pin });
  if (!r) {
    $("pin-input").value = "";
    $("pin-input").focus();
    return;
  }
  $("pin-input").value = "";
  $("pin-dialog").close();
  state.access.role = "admin";
  drawAccess();
  drawLink();
  connect();
}

// ---- theme ----
const themes = ["auto", "dark", "light"];
const themeNames = { auto: "as the system", dark: "dark", light: "light" };
function setTheme(t, keep) {
  if (!themes.includes(t)) t = "auto";
  if (t === "auto") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", t);
  if (keep) try { localStorage.setItem("mevra-theme", t); } catch (e) { /* private mode */ }
  $("theme").title = `Theme: ${themeNames[t]}`;
  $("theme").textContent = { auto: "◐", dark: "☾", light: "☀" }[t];
  $("theme-choice").value = t;
  const dark = t === "dark" || (t === "auto" && matchMedia("(prefers-color-scheme: dark)").matches);
  document.querySelector('meta[name="theme-color"]').setAttribute("content", dark ? "#1b2029" : "#1f6feb");
}
const savedTheme = () => { try { return localStorage.getItem("mevra-theme") || "auto"; } catch (e) { return "auto"; } };

// ---- views (a phone shows one at a time) ----
function showView(v) {
  document.body.dataset.view = v;
  document.querySelectorAll(".tabs button").forEach((b) => {
    if (b.dataset.view === v) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  });
  if (v === "library" && !state.album) runSearch();
  window.scrollTo(0, 0);
}

// ---- listening ----
function toggleListen() {
  const player = $("player");
  const b = $("listen");
  if (b.getAttribute("aria-pressed") === "true") {
    player.pause();
    player.removeAttribute("src");
    player.load();
    b.setAttribute("aria-pressed", "false");
    b.textContent = "Listen";
    b.title = "Listen in this page";
    return;
  }
  player.src = `/listen.${$("listen-format").value}?t=${Date.now()}`;
  player.play().catch((e) => toast(`The browser will not play the stream: ${e.message}`));
  b.setAttribute("aria-pressed", "true");
  b.textContent = "Listening";
  b.title = "Stop listening in this page";
}

// ---- wiring ----
function wire() {
  document.querySelectorAll("[data-action]").forEach((b) =>
    b.addEventListener("click", () => post(`/api/${b.dataset.action}`)));
  $("queue-shuffle").addEventListener("click", () => post("/api/queue/shuffle"));
  $("queue-clear").addEventListener("click", () => post("/api/queue/clear"));
  $("save-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const name = $("save-name").value.trim();
    if (name && await post("/api/playlists/save", { name })) $("save-name").value = "";
  });
  $("search").addEventListener("input", () => {
    if (state.album) { state.album = null; drawAlbum(); }
    debounceSearch();
  });
  $("mode").addEventListener("change", (e) => { if (e.target.value) post("/api/mode", { mode: e.target.value }); });
  $("volume").addEventListener("input", volumeMoved);
  $("cd-eject").addEventListener("click", () => post("/api/cd/eject"));
  $("cd-check").addEventListener("click", () => post("/api/cd/check"));
  $("cd-cancel").addEventListener("click", () => post("/api/cd/cancel"));
  $("add-disc-form").addEventListener("submit", addDisc);
  $("identify-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const n = Number($("identify-album").value);
    if (!Number.isInteger(n) || n < 1) return toast("Give the album number of the disc");
    post("/api/cd/identify", { album: n });
  });
  $("listen").addEventListener("click", toggleListen);
  $("player").addEventListener("error", () => {
    if ($("listen").getAttribute("aria-pressed") === "true") toast("The stream stopped");
  });
  $("theme").addEventListener("click", () => setTheme(themes[(themes.indexOf(savedTheme()) + 1) % themes.length], true));
  $("theme-choice").addEventListener("change", (e) => setTheme(e.target.value, true));
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => setTheme(savedTheme(), false));
  document.querySelectorAll(".tabs button").forEach((b) => b.addEventListener("click", () => showView(b.dataset.view)));
  $("pin-form").addEventListener("submit", sendPin);
  $("pin-cancel").addEventListener("click", () => $("pin-dialog").close());
  $("pin-open").addEventListener("click", () => askPin("Enter the PIN to run the jukebox."));
  $("pin-forget").addEventListener("click", async () => {
    await post("/api/logout");
    checkAccess();
  });
  document.addEventListener("keydown", (e) => {
    const t = e.target;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (t && (t.isContentEditable || ["INPUT", "SELECT", "TEXTAREA", "BUTTON"].includes(t.tagName) && e.key === " ")) return;
    if (t && ["INPUT", "SELECT", "TEXTAREA"].includes(t.tagName)) return;
    if ($("pin-dialog").open) return;
    const keys = { " ": "pause", g: "go", n: "skip", ArrowRight: "skip", s: "stop" };
    if (e.key === "/") { e.preventDefault(); showView("library"); $("search").focus(); return; }
    if (keys[e.key]) { e.preventDefault(); post(`/api/${keys[e.key]}`); }
  });
  wireSession();
  setInterval(tick, 500);
}

// The page's shell is kept for the home screen and for a moment offline.
function installable() {
  if ("serviceWorker" in navigator && window.isSecureContext) {
    navigator.serviceWorker.register("sw.js").catch(() => { /* only where the browser allows */ });
  }
}

setTheme(savedTheme(), false);
wire();
drawLink();
drawAccess();
checkAccess();
installable();
