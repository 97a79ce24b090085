"use strict";

(() => {
  const VIEWS = ["address", "verify", "changed", "saved", "busy"];
  const $ = (id) => document.getElementById(id);
  const invoke = (name, args) => window.__QOR__.invoke(name, args);

  let pending = null;
  let saved = null;

  // Focus goes where the user acts next: the view's input, else its first button.
  function showView(name) {
    for (const view of VIEWS) $("view-" + view).hidden = view !== name;
    const target = $("view-" + name).querySelector("input, button");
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
  function showFingerprint(id, fingerprint) {
    const element = $(id);
    element.textContent = displayFingerprint(fingerprint);
    element.setAttribute("aria-label", String(fingerprint));
  }

  function showSaved() {
    $("saved-address").textContent = saved.address;
    showFingerprint("saved-fp", saved.fingerprint);
    showView("saved");
  }

  function showSavedOrAddress() {
    if (saved) showSaved();
    else showView("address");
  }

  async function connect(address, fingerprint) {
    setError("");
    // Shown first, so that its status region announces the new text.
    showView("busy");
    $("busy-text").textContent = "Connexion à " + address + "…";
    try {
      const outcome = await invoke("connect_server", { address, fingerprint });
      if (outcome.status === "ready") {
        window.location.replace(outcome.url);
        return;
      }
      if (outcome.status === "cert_changed") {
        pending = { address, fingerprint: outcome.fingerprint };
        showFingerprint("changed-old", fingerprint);
        showFingerprint("changed-new", outcome.fingerprint);
        showView("changed");
        return;
      }
      setError(outcome.message);
    } catch (rejection) {
      setError(String(rejection));
    }
    showSavedOrAddress();
  }

  const form = $("view-address");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    setError("");
    const button = form.querySelector("button");
    button.disabled = true;
    try {
      const probed = await invoke("probe_server", { address: form.elements.address.value });
      pending = { address: probed.address, fingerprint: probed.fingerprint };
      $("verify-server").textContent = probed.address;
      showFingerprint("verify-fp", probed.fingerprint);
      showView("verify");
    } catch (rejection) {
      setError(String(rejection));
    } finally {
      button.disabled = false;
    }
  });

  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest("[data-action]") : null;
    if (!target) return;
    switch (target.dataset.action) {
      case "trust":
      case "accept-new":
        if (pending) connect(pending.address, pending.fingerprint);
        break;
      case "connect":
        if (saved) connect(saved.address, saved.fingerprint);
        break;
      case "change":
        setError("");
        if (saved) form.elements.address.value = saved.address.replace(/^https:\/\//, "");
        showView("address");
        break;
      case "settings":
        setError("");
        showSavedOrAddress();
        break;
    }
  });

  // Escape presses the visible view's "Annuler".
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const cancel = document.querySelector(".view:not([hidden]) [aria-keyshortcuts='Escape']");
    if (!cancel) return;
    event.preventDefault();
    cancel.click();
  });

  async function start() {
    try {
      saved = await invoke("saved_server");
    } catch (rejection) {
      saved = null;
      setError(String(rejection));
    }
    if (!saved) {
      showView("address");
      return;
    }
    if (new URLSearchParams(window.location.search).has("settings")) {
      showSaved();
      return;
    }
    connect(saved.address, saved.fingerprint);
  }

  start();
})();
