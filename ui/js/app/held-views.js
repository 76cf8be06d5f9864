  // Held views and confirmed actions: an action holds its view against the reloads the event
  // stream brings, from its first question to its outcome.

  // Views an action holds from its first question to its outcome (runAction, below): a
  // reload of a held view waits and runs once the last hold is gone, so no reload rebuilds a
  // view under an open question or an action on its way. Views: 'name' (the name page),
  // 'auctions' (the auctions list) and 'overview-actions' (the attention card).
  var viewHolds = {};
  var waitingReloads = {};

  // Takes a hold on `view` (none without one); answers its release, a no-op the second time.
  function holdView(view) {
    if (!view) return function () {};
    viewHolds[view] = (viewHolds[view] || 0) + 1;
    var held = true;
    return function release() {
      if (!held) return;
      held = false;
      if (--viewHolds[view] > 0) return;
      delete viewHolds[view];
      var reloads = waitingReloads[view] || [];
      delete waitingReloads[view];
      reloads.forEach(function (reload) {
        Promise.resolve().then(reload).catch(function () { /* each loader shows its own failure */ });
      });
    };
  }

  function viewHeld(view) { return !!viewHolds[view]; }
  function reloadWaits(view) { return !!waitingReloads[view]; }

  // Runs `reload` now, or once `view` is no longer held (each waiting reload once).
  function reloadView(view, reload) {
    if (!mayDraw(view, reload)) return Promise.resolve();
    return Promise.resolve().then(reload);
  }

  // For a load that was already on its way when a hold began: whether it may draw now; while
  // the view is held it must not, and `reload` runs again once the hold is gone.
  function mayDraw(view, reload) {
    if (!viewHolds[view]) return true;
    var list = waitingReloads[view] || (waitingReloads[view] = []);
    if (list.indexOf(reload) < 0) list.push(reload);
    return false;
  }

  // An element the user can see: in the document and laid out (its page or dialog is shown).
  function inView(el) { return !!el && el.isConnected && el.getClientRects().length > 0; }

  // One action the user confirms, from its first question to its outcome.
  //  view       the view it acts from ('name', 'auctions', 'overview-actions'; none for a view
  //             no reload rebuilds): from the first question to the outcome no reload rebuilds
  //             it (holdView), so the question stays over what it asks about and the outcome
  //             finds the place it belongs;
  //  take()     what it sends, taken as the first question opens: send(what) gets a copy that
  //             no later edit or reload can change;
  //  questions  [message, showConfirm options] pairs asked in turn; a no ends the action;
  //  status     the element its progress and failure show in; loading: the text shown there
  //             while it sends, or a function that shows the progress itself;
  //  done(result, shown, what)  the success; `shown` tells whether `status` is still in view;
  //  failText(e)  the failure's text, friendlyError of the error's text when not given;
  //  failed(text, shown)  shows a failure itself (else it goes to `status`).
  // A failure is shown on its view while that view is in view and no reload waits to rebuild
  // it, and else as an error toast, so it reaches the user wherever they are. Answers whether
  // the action succeeded.
  async function runAction(spec) {
    var release = holdView(spec.view);
    try {
      var what = spec.take ? JSON.parse(JSON.stringify(spec.take())) : null;
      var questions = spec.questions || [];
      for (var i = 0; i < questions.length; i++) {
        if (!(await showConfirm(questions[i][0], questions[i][1]))) return false;
      }
      if (typeof spec.loading === 'function') spec.loading();
      else if (spec.loading) setStatus(spec.status, 'modal-loading', spec.loading);
      var result;
      try {
        result = await spec.send(what);
      } catch (e) {
        var text = spec.failText ? spec.failText(e) : friendlyError(e && e.message !== undefined ? e.message : e);
        var shown = inView(spec.status) && !reloadWaits(spec.view);
        if (spec.failed) spec.failed(text, shown);
        else setStatus(spec.status, 'error-msg', shown ? text : '');
        if (!shown) showToast(text, null, { error: true });
        return false;
      }
      if (spec.done) spec.done(result, inView(spec.status), what);
      return true;
    } finally {
      release();
    }
  }
