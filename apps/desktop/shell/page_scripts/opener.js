// Page-side part of the URL opener: open() and the interception of links that would open a new
// window, so web and mail links go to the desktop's default handler and the page stays put.
(function () {
  "use strict";
  var api = window.__TAVELO__;
  if (!api || api.opener) return;

  function openUrl(url) {
    return api.invoke("plugin:opener|open_url", { url: url });
  }
  Object.defineProperty(api, "opener", { value: Object.freeze({ openUrl: openUrl }), enumerable: true });

  var external = /^(https?:\/\/|mailto:|tel:)/;

  function onClick(event) {
    var node = event.target;
    while (node && !(node.nodeType === 1 && String(node.tagName).toLowerCase() === "a")) {
      node = node.parentNode;
    }
    if (!node) return;
    var href = typeof node.href === "string" ? node.href : node.getAttribute("href");
    if (!href || !external.test(href) || node.target !== "_blank") return;
    event.preventDefault();
    // Not awaited; a failure to open is not the page's business.
    openUrl(href).catch(function () {});
  }

  function install() {
    if (document.body) document.body.addEventListener("click", onClick);
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", install, { once: true });
  } else {
    install();
  }
})();
