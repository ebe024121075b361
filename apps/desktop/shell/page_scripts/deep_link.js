// Page-side part of the deep-link facility: the link that started the program and a listener for
// links opened while it runs.
(function () {
  "use strict";
  var api = window.__TAVELO__;
  if (!api || api.deepLink) return;
  Object.defineProperty(api, "deepLink", {
    value: Object.freeze({
      getCurrent: function () {
        return api.invoke("plugin:deep-link|get_current", {});
      },
      onOpenUrl: function (handler) {
        return api.listen("deep-link://new-url", function (message) {
          handler(message.payload);
        });
      },
    }),
    enumerable: true,
  });
})();
