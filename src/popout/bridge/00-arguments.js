if (window.top === window) { window.__CORVANE_API_BASE__ = @1@; window.__CORVANE_SHELL__ = @2@; window.__CORVANE_SHELL_FRAMELESS__ = @3@; window.__CORVANE_SHELL_HEADLESS__ = @4@; }
