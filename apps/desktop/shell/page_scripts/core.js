// The shell's page-side interface: window.__TAVELO__ with invoke() and listen(). Calls travel as
// JSON text, with the shell's call key, through the "tavelo" script message handler, whose reply
// is the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}. The native side delivers events and
// other callbacks by calling window.__TAVELO_IPC__.deliver(callbackId, message).
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__TAVELO__")) return;

  // Replaced by the shell when it installs this script; proves a call comes from here.
  var CALL_KEY = "__TAVELO_CALL_KEY__";
  var callbacks = new Map();
  var nextCallback = 1;

  function channel() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.tavelo;
  }

  function invoke(name, args) {
    if (typeof name !== "string" || name.length === 0) {
      return Promise.reject("invoke needs a command name");
    }
    var handler = channel();
    if (!handler) return Promise.reject("the native message handler is not available");
    var message;
    try {
      // The arguments travel as their own JSON text, handed to the command as the page wrote it.
      message = JSON.stringify({
        key: CALL_KEY,
        cmd: name,
        args: JSON.stringify(args === undefined || args === null ? {} : args),
      });
    } catch (error) {
      return Promise.reject("the arguments of " + name + " cannot be written as JSON: " + error);
    }
    return Promise.resolve(handler.postMessage(message)).then(
      function (reply) {
        if (typeof reply !== "string") throw "the native side gave no answer to " + name;
        var answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw String(answer.error);
      },
      function (error) {
        throw error && error.message ? String(error.message) : String(error);
      }
    );
  }

  function registerCallback(fn) {
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var callback = registerCallback(function (message) {
      handler({ event: message.event, payload: message.payload });
    });
    return invoke("plugin:event|listen", { event: event, handler: callback }).then(
      function (eventId) {
        var stopped = false;
        return function () {
          if (stopped) return;
          stopped = true;
          unregisterCallback(callback);
          invoke("plugin:event|unlisten", { event: event, eventId: eventId }).catch(function () {});
        };
      },
      function (error) {
        unregisterCallback(callback);
        throw error;
      }
    );
  }

  function deliver(id, message) {
    var fn = callbacks.get(id);
    if (fn) fn(message);
  }

  var api = {
    invoke: invoke,
    listen: listen,
    registerCallback: registerCallback,
    unregisterCallback: unregisterCallback,
  };
  Object.defineProperty(window, "__TAVELO__", { value: api, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__TAVELO_IPC__", {
    value: Object.freeze({ deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
