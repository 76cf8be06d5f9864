  // RPC console: node methods typed by the user, with a history on the arrow keys.

  var CONSOLE_WARNING = "Do not paste commands from anyone you don't know or trust.";
  var NODE_DOCS_URL = 'https://docs.quorlane.org/';
  // Methods whose arguments carry a passphrase or a recovery phrase: their lines are
  // echoed masked and never kept in the history.
  var CONSOLE_SECRET_METHODS = ['walletpassphrase', 'walletpassphrasechange', 'encryptwallet', 'createwallet'];

  var consoleHistory = [];
  var consoleHistoryPos = -1;
  var consoleFirstOutput = true;

  // Tokens: runs of characters that are neither white space nor a double quote,
  // or a double-quoted run with both quotes (there are no escapes).
  function tokenizeConsoleLine(line) {
    return String(line).match(/"[^"]*"|[^\s"]+/g) || [];
  }

  function consoleParam(token) {
    var t = token;
    if (t.length >= 2 && t.charAt(0) === '"' && t.charAt(t.length - 1) === '"') t = t.slice(1, -1);
    if (t === 'true') return true;
    if (t === 'false') return false;
    if (t === 'null') return null;
    if (t.trim() !== '' && isFinite(Number(t))) return Number(t);
    try {
      var v = JSON.parse(t);
      if (typeof v !== 'number' || isFinite(v)) return v;
    } catch (e) { /* not JSON: plain text */ }
    return t;
  }

  function parseConsoleLine(line) {
    var tokens = tokenizeConsoleLine(line);
    return { method: tokens.length ? tokens[0] : '', params: tokens.slice(1).map(consoleParam) };
  }

  // The method as the tokenizer gave it. A method in quotes of either kind, or with a stray
  // quote at an end, is the same method to the user who typed it, and so are its secrets.
  function isSecretConsoleMethod(method) {
    var m = String(method).replace(/^["']+|["']+$/g, '');
    return CONSOLE_SECRET_METHODS.indexOf(m.trim().toLowerCase()) >= 0;
  }

  function consoleWarningMarkup() {
    return '<span class="console-muted">' + esc(CONSOLE_WARNING) + '</span>';
  }

  function appendConsole(markup) {
    var out = $('console-output');
    if (consoleFirstOutput) {
      out.innerHTML = '';
      consoleFirstOutput = false;
    }
    out.insertAdjacentHTML('beforeend', markup + '\n');
    out.scrollTop = out.scrollHeight;
  }

  // Holds the place of an answer right under its command, so answers that arrive out of
  // order still stand under their own commands. Answers a function that fills the place;
  // after "clear" the place is gone and a late answer with it.
  function reserveConsoleAnswer() {
    var out = $('console-output');
    var place = document.createElement('span');
    out.appendChild(place);
    return function (markup) {
      if (!place.isConnected) return;
      place.insertAdjacentHTML('beforebegin', markup + '\n');
      place.parentNode.removeChild(place);
      out.scrollTop = out.scrollHeight;
    };
  }

  function docsHost() {
    try { return new URL(NODE_DOCS_URL).host; } catch (e) { return NODE_DOCS_URL; }
  }

  async function runConsoleLine(line) {
    if (line === 'clear') {
      $('console-output').innerHTML = consoleWarningMarkup();
      consoleFirstOutput = true;
      return;
    }
    if (line === 'help') {
      appendConsole('<span class="console-muted">Documentation: <a href="' + esc(NODE_DOCS_URL) +
        '" target="_blank" rel="noopener noreferrer">' + esc(docsHost()) + '</a></span>');
      return;
    }
    var call = parseConsoleLine(line);
    var echo = isSecretConsoleMethod(call.method)
      ? [call.method].concat(call.params.map(function () { return '********'; })).join(' ')
      : line;
    appendConsole('<span class="console-cmd">&gt; ' + esc(echo) + '</span>');
    var answer = reserveConsoleAnswer();
    try {
      var r = await rpc(call.method, call.params);
      if (hasError(r)) {
        answer('<span class="console-err">' + esc(r && r.error !== undefined ? r.error : 'no answer') + '</span>');
      } else {
        answer(esc(JSON.stringify(r.result === undefined ? null : r.result, null, 2)));
      }
    } catch (e) {
      answer('<span class="console-err">' + esc(e && e.message !== undefined ? e.message : String(e)) + '</span>');
    }
  }

  $('console-input').addEventListener('keydown', function (e) {
    var input = $('console-input');
    if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (consoleHistoryPos < consoleHistory.length - 1) {
        consoleHistoryPos++;
        input.value = consoleHistory[consoleHistoryPos];
      }
      return;
    }
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (consoleHistoryPos > 0) {
        consoleHistoryPos--;
        input.value = consoleHistory[consoleHistoryPos];
      } else {
        consoleHistoryPos = -1;
        input.value = '';
      }
      return;
    }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    var line = input.value.trim();
    if (!line) return;
    input.value = '';
    if (!isSecretConsoleMethod(parseConsoleLine(line).method)) consoleHistory.unshift(line);
    consoleHistoryPos = -1;
    runConsoleLine(line);
  });
