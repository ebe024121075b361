// Page-side part of the global-shortcut facility. A shortcut's handler receives
// { shortcut, state } with state "Pressed" or "Released".
(function () {
  "use strict";
  var api = window.__TAVELO__;
  if (!api || api.globalShortcut) return;
  function list(shortcuts) {
    return Array.isArray(shortcuts) ? shortcuts : [shortcuts];
  }
  Object.defineProperty(api, "globalShortcut", {
    value: Object.freeze({
      register: function (shortcuts, handler) {
        var callback = api.registerCallback(handler);
        return api
          .invoke("plugin:global-shortcut|register", { shortcuts: list(shortcuts), handler: callback })
          .catch(function (error) {
            api.unregisterCallback(callback);
            throw error;
          });
      },
      unregister: function (shortcuts) {
        return api.invoke("plugin:global-shortcut|unregister", { shortcuts: list(shortcuts) });
      },
      isRegistered: function (shortcut) {
        return api.invoke("plugin:global-shortcut|is_registered", { shortcut: shortcut });
      },
    }),
    enumerable: true,
  });
})();
