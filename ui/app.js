"use strict";

(() => {
  const VIEWS = ["address", "verify", "changed", "saved", "busy"];
  const $ = (id) => document.getElementById(id);
  const invoke = (name, args) => window.__QOR__.invoke(name, args);
  const DATES = new Intl.DateTimeFormat("fr-FR", { dateStyle: "long", timeStyle: "short" });

  let pending = null;
  // The server reconnected to at start (or null), and every known server in the list's order.
  let saved = null;
  let servers = [];
  // Each row of the list, and the server it shows; each login site's item, and its site.
  const rowServer = new WeakMap();
  const itemSite = new WeakMap();

  // Focus goes where the user acts next: the view's input, else its first button shown.
  function showView(name) {
    for (const view of VIEWS) $("view-" + view).hidden = view !== name;
    const target = [...$("view-" + name).querySelectorAll("input, button")].find(
      (e) => !e.closest("[hidden]"),
    );
    if (target) target.focus();
  }

  function setError(text) {
    const banner = $("error");
    banner.textContent = text || "";
    banner.hidden = !text;
  }

  // Four lines of eight pairs: a line feed replaces every eighth colon.
  function displayFingerprint(fingerprint) {
    return String(fingerprint)
      .split(":")
      .map((piece, i) => (i === 0 ? "" : i % 8 === 0 ? "\n" : ":") + piece)
      .join("");
  }

  // Shown in four lines, read out in one piece.
  function setFingerprint(element, fingerprint) {
    element.textContent = displayFingerprint(fingerprint);
    element.setAttribute("aria-label", String(fingerprint));
  }

  function showFingerprint(id, fingerprint) {
    setFingerprint($(id), fingerprint);
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function button(action, className, text, label) {
    const b = element("button", className, text);
    b.type = "button";
    b.dataset.action = action;
    if (label) b.setAttribute("aria-label", label);
    return b;
  }

  function lastUse(server) {
    const date = server.last_used ? new Date(server.last_used) : null;
    const shown = date && !Number.isNaN(date.getTime()) ? DATES.format(date) : "inconnue";
    return "Dernière connexion\u00a0: " + shown;
  }

  // A server's row. Its address, from the list, goes in as text only.
  function serverRow(server, index) {
    const row = element("li", "fp-box server");
    rowServer.set(row, server);
    row.append(
      element("span", "fp-label", "Serveur"),
      element("strong", "server-address", server.address),
    );
    row.append(element("span", "fp-label", "Empreinte du certificat"));
    const fp = element("code", "fp");
    fp.setAttribute("role", "img");
    fp.setAttribute("aria-roledescription", "empreinte");
    setFingerprint(fp, server.fingerprint);
    row.append(fp, element("p", "hint", lastUse(server)));
    if (saved && saved.address === server.address)
      row.append(element("p", "hint", "Connexion automatique au démarrage"));

    const actions = element("div", "actions");
    actions.append(
      button("connect", "", "Se connecter", "Se connecter à " + server.address),
      button("forget", "ghost", "Oublier ce serveur", "Oublier ce serveur\u00a0: " + server.address),
    );
    const confirm = element("div", "confirm");
    confirm.hidden = true;
    confirm.setAttribute("role", "group");
    const question = element(
      "p",
      "warn",
      "Oublier " +
        server.address +
        "\u00a0? Son empreinte, son historique, ses données et son zoom seront effacés.",
    );
    question.id = "forget-question-" + index;
    confirm.setAttribute("aria-labelledby", question.id);
    const answers = element("div", "actions");
    const cancel = button("forget-cancel", "ghost", "Annuler");
    cancel.setAttribute("aria-keyshortcuts", "Escape");
    answers.append(button("forget-confirm", "danger", "Oublier ce serveur"), cancel);
    confirm.append(question, answers);
    row.append(actions, confirm);
    const sites = server.login_origins || [];
    if (sites.length > 0) row.append(loginSites(server, sites, index));
    return row;
  }

  // The sites the server's login goes through, as the user accepted them in the window; each
  // can be taken back, and the next login there asks again.
  function loginSites(server, sites, index) {
    const box = element("div", "login-sites");
    const title = element("span", "fp-label", "Sites de connexion");
    title.id = "login-sites-" + index;
    const list = element("ul", "login-site-list");
    list.setAttribute("aria-labelledby", title.id);
    for (const site of sites) {
      const item = element("li", "login-site");
      itemSite.set(item, site);
      item.append(
        element("span", "login-site-address", site),
        button(
          "forget-site",
          "ghost",
          "Retirer",
          "Retirer le site de connexion " + site + " de " + server.address,
        ),
      );
      list.append(item);
    }
    box.append(title, list);
    return box;
  }

  // The list, the server reconnected to at start first; the focus on `focus`'s "Se connecter"
  // when it is listed, else on the first.
  function showList(focus) {
    $("servers").replaceChildren(...servers.map(serverRow));
    showView("saved");
    const row = [...$("servers").children].find((r) => rowServer.get(r).address === focus);
    if (row) row.querySelector("[data-action=connect]").focus();
  }

  function showAddress() {
    // A way back to the list when there is one.
    $("address-cancel").hidden = servers.length === 0;
    showView("address");
  }

  function showSavedOrAddress(focus) {
    if (servers.length > 0) showList(focus);
    else showAddress();
  }

  function showChanged(address, oldFingerprint, newFingerprint) {
    pending = { address, fingerprint: newFingerprint };
    showFingerprint("changed-old", oldFingerprint);
    showFingerprint("changed-new", newFingerprint);
    showView("changed");
  }

  async function load() {
    try {
      saved = await invoke("saved_server");
    } catch (rejection) {
      saved = null;
      setError(String(rejection));
    }
    try {
      servers = await invoke("known_servers");
    } catch (rejection) {
      servers = [];
      setError(String(rejection));
    }
  }

  function showBusy(address) {
    setError("");
    // Shown first, so that its status region announces the new text.
    showView("busy");
    $("busy-text").textContent = "Connexion à " + address + "…";
  }

  async function connect(address, fingerprint) {
    showBusy(address);
    try {
      const outcome = await invoke("connect_server", { address, fingerprint });
      if (outcome.status === "ready") {
        window.location.replace(outcome.url);
        return;
      }
      if (outcome.status === "cert_changed") {
        showChanged(address, fingerprint, outcome.fingerprint);
        return;
      }
      setError(outcome.message);
    } catch (rejection) {
      setError(String(rejection));
    }
    showSavedOrAddress(address);
  }

  // A known server's own pin is checked, never asked for again.
  function knownServer(address) {
    return servers.find((s) => s.address === address);
  }

  const form = $("view-address");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    setError("");
    const submit = form.querySelector("button");
    submit.disabled = true;
    try {
      const probed = await invoke("probe_server", { address: form.elements.address.value });
      const known = knownServer(probed.address);
      if (known) {
        connect(known.address, known.fingerprint);
        return;
      }
      pending = { address: probed.address, fingerprint: probed.fingerprint };
      $("verify-server").textContent = probed.address;
      showFingerprint("verify-fp", probed.fingerprint);
      showView("verify");
    } catch (rejection) {
      setError(String(rejection));
    } finally {
      submit.disabled = false;
    }
  });

  // The row's confirmation shown in place of its buttons, or the buttons again.
  function confirmForget(row, shown) {
    row.querySelector(".actions").hidden = shown;
    row.querySelector(".confirm").hidden = !shown;
    row.querySelector(shown ? "[data-action=forget-cancel]" : "[data-action=forget]").focus();
  }

  async function forget(server) {
    setError("");
    try {
      await invoke("forget_known_server", { address: server.address });
    } catch (rejection) {
      setError(String(rejection));
    }
    await load();
    showSavedOrAddress();
  }

  async function forgetSite(server, site) {
    setError("");
    try {
      await invoke("forget_login_site", { address: server.address, site });
    } catch (rejection) {
      setError(String(rejection));
    }
    await load();
    showSavedOrAddress(server.address);
  }

  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest("[data-action]") : null;
    if (!target) return;
    const row = target.closest(".server");
    const server = row ? rowServer.get(row) : null;
    switch (target.dataset.action) {
      case "trust":
      case "accept-new":
        if (pending) connect(pending.address, pending.fingerprint);
        break;
      case "connect":
        if (server) connect(server.address, server.fingerprint);
        break;
      case "forget":
        if (row) confirmForget(row, true);
        break;
      case "forget-cancel":
        if (row) confirmForget(row, false);
        break;
      case "forget-confirm":
        if (server) forget(server);
        break;
      case "forget-site": {
        const item = target.closest(".login-site");
        if (server && item) forgetSite(server, itemSite.get(item));
        break;
      }
      case "add":
        setError("");
        form.elements.address.value = "";
        showAddress();
        break;
      case "change":
        setError("");
        showAddress();
        break;
      case "settings":
        setError("");
        showSavedOrAddress();
        break;
    }
  });

  // Escape presses the "Annuler" shown in the visible view.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const cancel = [
      ...document.querySelectorAll(".view:not([hidden]) [aria-keyshortcuts='Escape']"),
    ].find((e) => !e.closest("[hidden]"));
    if (!cancel) return;
    event.preventDefault();
    cancel.click();
  });

  // Back from the bastion (the query "settings"): the list; or, for a server chosen in the header
  // bar's menu, the connection under way ("connecting") or what it found ("server" with
  // "presented", its new fingerprint, or "error").
  function showSettings(query) {
    if (query.has("connecting")) {
      showBusy(query.get("connecting"));
      return;
    }
    const known = query.has("server") ? knownServer(query.get("server")) : undefined;
    if (known && query.has("presented")) {
      showChanged(known.address, known.fingerprint, query.get("presented"));
      return;
    }
    if (query.has("error")) setError(query.get("error"));
    showSavedOrAddress(known ? known.address : undefined);
  }

  async function start() {
    await load();
    const query = new URLSearchParams(window.location.search);
    if (query.has("settings")) {
      showSettings(query);
      return;
    }
    if (saved) {
      connect(saved.address, saved.fingerprint);
      return;
    }
    showSavedOrAddress();
  }

  start();
})();
