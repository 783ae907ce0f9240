/* Draws the report from the run's data embedded in #orv-data. */
(function () {
  "use strict";
  var D = JSON.parse(document.getElementById("orv-data").textContent);
  // Feature names are the caller's text: shown as given, never read as markup.
  function name(j) { return D.feature_names ? String(D.feature_names[j]) : "x" + j; }
  // Plotly reads <b>, <br>, <span style=...> and entities in its labels, and fills %{...} in them
  // from the data; escaped, a name is plain text there.
  function plain(text) {
    return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/%/g, "&#37;");
  }
  function range(j) { return D.ranges[String(j)] || [-1, 1]; }
  // A categorical feature's level names in code order (code k is level k), or null for a numeric one.
  function levelsOf(j) { return D.categories && D.categories[j] ? D.categories[j] : null; }
  // A value of feature j as the data has it: a categorical feature's code as its level's name
  // (a missing or unseen level reads "missing").
  function valueText(j, v) {
    var L = levelsOf(j);
    if (!L) { return fmt(v); }
    var k = v === null || v === undefined ? -1 : Math.round(v);
    return k >= 0 && k < L.length ? L[k] : "missing";
  }
  // A split of a categorical feature falls between two codes: the levels on either side, in code order.
  function splitText(j, v) {
    var L = levelsOf(j);
    if (!L || v === null || v === undefined) { return fmt(v); }
    var k = Math.ceil(v);
    return (k > 0 && k <= L.length ? L[k - 1] : "…") + " | " + (k >= 0 && k < L.length ? L[k] : "…");
  }
  // The levels of codes in [lo, hi) (an interval of a categorical feature), shortened when many.
  function levelSpan(L, lo, hi) {
    var a = Math.max(0, Math.ceil(lo)), b = Math.min(L.length, Math.ceil(hi)), names = L.slice(a, b);
    if (names.length > 6) { names = names.slice(0, 3).concat(["…"], names.slice(-2)); }
    return (b - a) + (b - a === 1 ? " level: " : " levels: ") + names.join(", ");
  }
  // The x positions of a step function of feature j: a categorical feature's steps sit halfway
  // between the codes (its splits are codes, or midpoints between them).
  function stepX(j, splits) {
    var r = range(j), L = levelsOf(j);
    return [r[0]].concat(L ? splits.map(function (v) { return v === null ? v : Math.ceil(v) - 0.5; }) : splits,
                         [r[1]]);
  }
  // Hover text of each step of feature j (an interval's levels for a categorical feature).
  function stepText(j, x) {
    var L = levelsOf(j);
    return x.map(function (v, i) {
      return L ? levelSpan(L, v, i + 1 < x.length ? x[i + 1] : v) : "≥ " + fmt(v);
    });
  }
  // An x axis of feature j: a categorical one ticks its levels by name (at most about 40 names)
  // and, with `missing`, one place past them for a missing or unseen level.
  function featureAxis(j, base, missing) {
    var L = levelsOf(j);
    if (!L) { return base; }
    var n = L.length + (missing ? 1 : 0), step = Math.max(1, Math.ceil(n / 40)), vals = [], text = [];
    for (var k = 0; k < n; k += step) { vals.push(k); text.push(plain(k < L.length ? L[k] : "missing")); }
    return Object.assign({}, base, { tickvals: vals, ticktext: text, range: [-0.5, n - 0.5], zeroline: false });
  }
  var OMIT = D.omitted || {};
  function count(v) { return Number(v).toLocaleString("en-US"); }
  var CONFIG = { responsive: true, displaylogo: false, displayModeBar: "hover" };
  var COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                "#bcbd22", "#17becf"];
  var pending = [];

  function layout(extra) {
    var base = { margin: { l: 64, r: 16, t: 36, b: 48 }, hovermode: "closest", height: 340,
                 legend: { orientation: "h", x: 0, y: 1.02, yanchor: "bottom" }, font: { size: 12 } };
    return Object.assign(base, extra || {});
  }
  function plot(id, traces, lay) {
    var full = layout(lay);
    // Titles sit left, clear of the mode bar at the top right.
    if (full.title) {
      full.title = Object.assign({ x: 0.01, xanchor: "left", y: 0.98, yanchor: "top" }, full.title);
      if (full.showlegend !== false) { full.margin = Object.assign({}, full.margin, { t: 72 }); }
    }
    var p = Plotly.react(id, traces, full, CONFIG);
    if (pending) { pending.push(p); }
    return p;
  }
  function fmt(v) {
    if (v === null || v === undefined) { return "–"; }
    if (typeof v !== "number") { return String(v); }
    if (Number.isInteger(v)) { return String(v); }
    return Math.abs(v) >= 1e5 || (Math.abs(v) < 1e-3 && v !== 0) ? v.toExponential(4) : v.toPrecision(6);
  }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) { e.textContent = text; }
    if (cls) { e.className = cls; }
    return e;
  }

  // ---- header and hyperparameters ----
  function header() {
    var r = D.run, F = D.fit;
    document.getElementById("title").textContent = (F ? F.estimator + " fit" : "ORV run " + r.id) +
      (r.label ? " — " + r.label : "");
    var what = F ? (F.run_ids.length > 1 ? F.run_ids.length + " models (one per fold), internals of run " + r.id :
                    "run " + r.id) : D.epochs.epoch.length + " epochs";
    var rows = F && F.n_rows !== null && F.n_rows !== r.n_rows ? F.n_rows + " rows (run " + r.id + " fitted " +
      r.n_rows + " of them)" : r.n_rows + " rows";
    document.getElementById("subtitle").textContent = D.path + " · " + (F ? F.created_at : r.created_at) + " · " +
      rows + " × " + r.n_cols + " features · " + what;
    if (F) {
      var scale = F.feature_exponents.some(function (e) { return e !== 0; }) ?
        " and each feature multiplied by a power of two (2^" + F.feature_exponents.join(", 2^") +
        ", in column order; the split values below are shown in the data's units)" : "";
      document.getElementById("internals-note").textContent += " The estimator fits a rescaled problem and the " +
        "runs record it so, with the target divided by its standard deviation (" + fmt(F.target_scale) +
        "): their errors, weights and factors are in those units" + scale + ". The fit recorded " + F.run_ids.length + " run(s) (" + F.run_ids.join(", ") + "); this part shows run " +
        r.id + " (--run ID shows another).";
    }
    var left = [];
    if (OMIT.trees) { left.push(count(OMIT.trees.shown) + " of " + count(OMIT.trees.total) + " trees"); }
    if (OMIT.steps) {
      left.push("at most " + count(OMIT.steps.max_per_tree) + " actions per tree (" + count(OMIT.steps.shown) +
                " of " + count(OMIT.steps.total) + ")");
    }
    if (OMIT.tree_errors) {
      left.push(count(OMIT.tree_errors.shown) + " of " + count(OMIT.tree_errors.total) + " tree errors");
    }
    if (OMIT.grids) { left.push(count(OMIT.grids.shown) + " of " + count(OMIT.grids.total) + " combined grids"); }
    if (OMIT.weights) {
      left.push("the weight course of " + count(OMIT.weights.stages) + " of " + count(OMIT.weights.total) +
                " stages over " + count(OMIT.weights.projections) + " projections");
    }
    if (OMIT.states) { left.push(count(OMIT.states) + " component states left out for size"); }
    var note = document.getElementById("omitted");
    if (left.length) {
      note.hidden = false;
      note.textContent = "This report holds an evenly spaced sample of a large run: " + left.join("; ") +
        ". Every epoch and stage is shown. Write it with --all-trees (write_report(..., all_trees=True)) " +
        "to embed everything.";
    }
    var box = document.getElementById("params-table");
    Object.keys(D.params).forEach(function (k) {
      var item = el("div", undefined, "param");
      item.appendChild(el("span", k, "key"));
      item.appendChild(el("span", fmt(D.params[k]), "value"));
      box.appendChild(item);
    });
  }

  // A tick per epoch while they are few; past that Plotly's own spacing (a tick per epoch costs
  // it seconds to lay out for a few hundred epochs).
  function epochAxis(title) {
    var axis = { title: { text: title }, tickformat: "d" };
    if (D.epochs.epoch.length <= 30) { axis.dtick = 1; }
    return axis;
  }

  // ---- what a user asks first ----
  var O = D.overview;
  function some(values) { return values.some(function (v) { return v !== null; }); }
  function nothing(id, text) {
    return plot(id, [], { height: 120, xaxis: { visible: false }, yaxis: { visible: false },
      annotations: [{ text: plain(text), showarrow: false, xref: "paper", yref: "paper", x: 0.5, y: 0.5 }] });
  }
  function missingNote() {
    if (!O.missing.length) { return; }
    var box = document.getElementById("missing");
    box.hidden = false;
    box.textContent = "Not shown: " + O.missing.join("; ") + ".";
  }
  function errorCurves() {
    var C = O.curves, folded = C.folded && C.parts.length > 1, traces = [], positive = true;
    var metric = C.metric || "MSE", squared = !C.loss || C.loss === "squared_error";
    C.parts.forEach(function (q, k) {
      var color = COLORS[k % COLORS.length], tag = folded ? "fold " + (k + 1) + ", " : "";
      function epochs(v) { return v.map(function (_, i) { return i + 1; }); }  // from 1, as the progress lines
      q.train.concat(q.validation).forEach(function (v) { if (v !== null && v <= 0) { positive = false; } });
      traces.push({ x: epochs(q.train), y: q.train, mode: "lines+markers", name: folded ? "fold " + (k + 1) :
                    "training", legendgroup: "f" + k, line: { color: color }, marker: { size: 5 },
                    hovertemplate: tag + "epoch %{x}<br>training " + metric + " %{y:.6g}<extra></extra>" });
      if (some(q.validation)) {
        traces.push({ x: epochs(q.validation), y: q.validation, mode: "lines+markers", name: "validation",
                      showlegend: !folded, legendgroup: "f" + k, line: { color: color, dash: "dash" },
                      marker: { symbol: "square", size: 5 },
                      hovertemplate: tag + "epoch %{x}<br>validation " + metric + " %{y:.6g}<extra></extra>" });
      }
      if (q.best_epoch !== null && q.best_epoch !== undefined) {
        var b = q.best_epoch, v = q.validation[b] !== null && q.validation[b] !== undefined ? q.validation[b] : q.train[b];
        traces.push({ x: [b + 1], y: [v], mode: "markers", name: "epoch kept", showlegend: k === 0,
                      legendgroup: "kept", legendrank: 2000, marker: { symbol: "star", size: 15, color: color,
                                                     line: { color: "#000", width: 1 } },
                      hovertemplate: tag + "epoch kept: %{x}<extra></extra>" });
      }
    });
    var unit = C.units !== "target" ? "the fit's units" : squared ? "squared units of the target" : "";
    plot("error-chart", traces, { xaxis: { title: { text: "epoch" }, tickformat: "d" },
      yaxis: { title: { text: (C.title || "mean squared error") + (unit ? " (" + unit + ")" : "") },
               type: positive ? "log" : "linear" } });
    var kept = C.parts.some(function (q) { return q.best_epoch !== null && q.best_epoch !== undefined; });
    var text = folded ? "One model per fold: solid lines its training error, dashed lines (same colour) its error " +
      "on its held-out fold, and the star the epoch it keeps; the fitted model is the average of the folds' kept " +
      "models." : (some(C.parts[0].validation) ? "Solid: training error; dashed: error on the held-out rows; " +
      "star: the epoch kept (the model holds that many stages)." : "Training error only: no validation rows " +
      "were measured (early stopping was off, or the fit was not the estimator's).");
    if (!O.recorded) {
      text = "The run's training error after each epoch (the run database holds none for the last one) and the " +
        "error on its evaluation set where one was given, in the fit's units.";
    } else if (!kept) { text += " No epoch was chosen: the model keeps every epoch."; }
    document.getElementById("error-note").textContent = text + " Epochs count from 1, as the fit's progress lines do.";
  }
  function importanceChart() {
    if (!O.importances) { nothing("importance-chart", "no feature importances recorded"); return; }
    var imp = O.importances, order = imp.map(function (_, j) { return j; });
    order.sort(function (a, b) { return (imp[b] === null ? -1 : imp[b]) - (imp[a] === null ? -1 : imp[a]) || a - b; });
    plot("importance-chart", [{ type: "bar", orientation: "h", x: order.map(function (j) { return imp[j]; }),
      y: order.map(function (j) { return plain(name(j)); }), marker: { color: "#1f77b4" },
      hovertemplate: "%{y}<br>share %{x:.4f}<extra></extra>" }],
      { height: Math.max(200, 60 + 22 * order.length), showlegend: false, margin: { l: 140, r: 16, t: 16, b: 48 },
        xaxis: { title: { text: "feature_importances_ (share of the total)" } },
        yaxis: { autorange: "reversed", type: "category" } });
  }
  function dependenceChart() {
    var P = O.dependence, note = document.getElementById("dependence-note");
    if (!P || !P.features.length) {
      nothing("dependence-chart", "no model or background rows recorded: no partial dependence");
      note.textContent = "";
      return;
    }
    var n = P.features.length, cols = Math.min(4, n), rows = Math.ceil(n / cols), lo = Infinity, hi = -Infinity;
    P.features.forEach(function (f) {
      f.pd.concat([].concat.apply([], f.ice)).forEach(function (v) {
        if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
      });
    });
    var pad = hi > lo ? 0.05 * (hi - lo) : Math.max(Math.abs(hi), 1) * 0.05;
    var lay = { height: Math.max(300, 240 * rows), annotations: [], margin: { l: 56, r: 12, t: 56, b: 32 } };
    var traces = [];
    P.features.forEach(function (f, k) {
      var c = k % cols, r = Math.floor(k / cols), sfx = k === 0 ? "" : String(k + 1), gx = 0.05;
      var L = levelsOf(f.col);
      lay["xaxis" + sfx] = featureAxis(f.col, { domain: [c / cols + (c ? gx / 2 : 0), (c + 1) / cols - gx / 2],
                                                anchor: "y" + sfx, tickfont: { size: 10 }, zeroline: false }, true);
      // A categorical feature's grid is its codes, then null (a missing or unseen level): a point per level.
      var gx_ = L ? f.grid.map(function (v) { return v === null ? L.length : v; }) : f.grid;
      var at = f.grid.map(function (v) { return plain(valueText(f.col, v)); });
      // One scale for every panel: a flat feature looks flat beside a strong one.
      lay["yaxis" + sfx] = { domain: [1 - (r + 1) / rows + 0.06, 1 - r / rows - 0.06], anchor: "x" + sfx,
                             range: [lo - pad, hi + pad], tickfont: { size: 10 },
                             title: c === 0 ? { text: "prediction" + onScale("<br>"), font: { size: 11 } } : undefined };
      lay.annotations.push({ text: plain(name(f.col)), showarrow: false, xref: "x" + sfx + " domain",
                             yref: "y" + sfx + " domain", x: 0.5, y: 1.1, font: { size: 12 } });
      f.ice.forEach(function (curve, i) {
        traces.push({ x: gx_, y: curve, xaxis: "x" + sfx, yaxis: "y" + sfx, mode: L ? "lines+markers" : "lines",
                      line: { shape: L ? "linear" : "hv", width: 1, color: "rgba(31,119,180,0.3)" },
                      marker: { size: 3 }, name: "individual rows (ICE)", customdata: at,
                      legendgroup: "ice", showlegend: k === 0 && i === 0, meta: plain(name(f.col)),
                      hovertemplate: "%{meta} = %{customdata}<br>prediction %{y:.5g}<extra>one row</extra>" });
      });
      traces.push({ x: gx_, y: f.pd, xaxis: "x" + sfx, yaxis: "y" + sfx, mode: L ? "markers" : "lines",
                    line: { shape: "hv", width: 3, color: "#ff7f0e" }, marker: { size: 9, symbol: "diamond" },
                    name: "average (partial dependence)", customdata: at,
                    legendgroup: "pd", showlegend: k === 0, meta: plain(name(f.col)),
                    hovertemplate: "%{meta} = %{customdata}<br>mean prediction %{y:.5g}<extra></extra>" });
    });
    plot("dependence-chart", traces, lay);
    note.textContent = "The model's mean prediction over " + P.n_rows + " training rows (the estimator's " +
      "background_) as one feature is set to each value (orange), and the predictions of " + P.rows.length +
      " of those rows (blue): the model is a step function of each feature. All panels share one scale" +
      (n < P.total ? "; the " + n + " most important of " + P.total + " features are shown." : ".");
  }
  // The model's raw scale, when its predictions are not the response ("log-odds of class yes").
  function onScale(gap) { return O.scale ? (gap || " ") + "(" + O.scale + ")" : ""; }
  function contributionChart() {
    var X = O.contributions, sel = document.getElementById("contrib-row");
    if (!X) { nothing("contrib-chart", "no model or background rows recorded: no contributions"); return; }
    X.rows.forEach(function (row, k) { var o = el("option", row.label); o.value = String(k); sel.appendChild(o); });
    function show(k) {
      var row = X.rows[k], phi = row.values, order = phi.map(function (_, j) { return j; });
      order.sort(function (a, b) { return Math.abs(phi[b]) - Math.abs(phi[a]) || a - b; });
      var shown = order.slice(0, 10), widths = shown.map(function (j) { return phi[j]; });
      var labels = shown.map(function (j) { return plain(name(j)) + " = " + plain(valueText(j, row.data[j])); });
      if (order.length > shown.length) {
        widths.push(order.slice(shown.length).reduce(function (a, j) { return a + phi[j]; }, 0));
        labels.push((order.length - shown.length) + " other features");
      }
      widths.reverse(); labels.reverse();  // drawn bottom-up: from the mean prediction to this one
      var left = X.base_value, bases = widths.map(function (w) { var b = left; left += w; return b; });
      document.getElementById("contrib-label").textContent = "mean prediction " + fmt(X.base_value) +
        " → this row's prediction " + fmt(row.prediction);
      return plot("contrib-chart", [{ type: "bar", orientation: "h", x: widths, base: bases, y: labels,
        marker: { color: widths.map(function (w) { return w >= 0 ? "#d62728" : "#1f77b4"; }) },
        hovertemplate: "%{y}<br>contribution %{x:+.4g}<extra></extra>" }],
        { height: Math.max(240, 80 + 26 * widths.length), showlegend: false, margin: { l: 180, r: 16, t: 16, b: 48 },
          xaxis: { title: { text: "prediction" + onScale() } }, yaxis: { type: "category" },
          shapes: [[X.base_value, "dot"], [row.prediction, "dash"]].map(function (s) {
            return { type: "line", xref: "x", yref: "paper", x0: s[0], x1: s[0], y0: 0, y1: 1,
                     line: { color: "#555", dash: s[1], width: 1 } };
          }) });
    }
    sel.addEventListener("change", function () { show(Number(sel.value)); });
    show(0);
  }

  // ---- training error ----
  function training() {
    var E = D.epochs;
    var traces = [
      { x: E.epoch, y: E.train_error, mode: "lines+markers", name: "model (after projection)",
        hovertemplate: "epoch %{x}<br>model MSE %{y:.6g}<extra></extra>" },
      { x: D.tree_errors.epoch, y: D.tree_errors.error, mode: "markers", name: "trees",
        marker: { color: "rgba(120,120,120,0.55)", size: 6 }, text: D.tree_errors.tree_id,
        hovertemplate: "epoch %{x}, tree %{text}<br>MSE %{y:.6g}<extra></extra>" },
      // Hidden until asked for: before its projection a stage can be off by orders of magnitude.
      { x: E.epoch, y: E.stage_error, mode: "markers", name: "stage (before projection)",
        marker: { symbol: "diamond", size: 9 }, visible: "legendonly",
        hovertemplate: "epoch %{x}<br>stage MSE %{y:.6g}<extra></extra>" }
    ];
    if (E.test_error.some(function (v) { return v !== null; })) {
      traces.push({ x: E.epoch, y: E.test_error, mode: "lines+markers", name: "evaluation set" });
    }
    plot("training-chart", traces, { xaxis: epochAxis("epoch"),
      yaxis: { title: { text: "mean squared error" }, type: "log" } });
  }

  // ---- stage weights ----
  function weights() {
    var S = D.scalings, byStage = {};
    S.stage.forEach(function (s, i) {
      (byStage[s] = byStage[s] || { x: [], y: [] });
      byStage[s].x.push(S.optimization_epoch[i]);
      byStage[s].y.push(S.scaling_plus[i]);
    });
    var traces = Object.keys(byStage).map(function (s) {
      return { x: byStage[s].x, y: byStage[s].y, mode: "lines+markers", name: "stage " + s,
               hovertemplate: "stage " + s + ", projection of epoch %{x}<br>weight %{y:.6g}<extra></extra>" };
    });
    plot("weights-chart", traces, { title: { text: "weight of f+ per projection" },
      xaxis: epochAxis("projection (epoch)"), yaxis: { title: { text: "scaling_plus" } } });
    var E = D.epochs;
    plot("energy-chart", [
      { x: E.epoch, y: E.energy, type: "bar", name: "energy",
        customdata: E.epoch.map(function (_, i) { return [fmt(E.scaling_plus[i]), fmt(E.scaling_minus[i])]; }),
        hovertemplate: "stage %{x}<br>energy %{y:.6g}<br>weights after its epoch: +%{customdata[0]}, " +
                       "−%{customdata[1]}<extra></extra>" }
    ], { title: { text: "stage energy" }, xaxis: epochAxis("stage"),
         yaxis: { title: { text: "energy" }, type: "log" }, showlegend: false });
  }

  // ---- combined grid per epoch ----
  var QLABEL = { values: "b·cosh(d)", backbone: "b", tilt: "d" };
  function quantity(state, q) {
    if (q !== "values") { return state[q]; }
    return state.backbone.map(function (b, i) {
      var d = state.tilt[i];
      return b === null || d === null ? null : b * Math.cosh(d);
    });
  }
  function stepXY(state, j) {
    var vals = quantity(state, currentQuantity());
    return { x: stepX(j, state.splits), y: vals.concat([vals[vals.length - 1]]) };
  }
  function currentQuantity() { return document.getElementById("grid-quantity").value; }
  function gridFigure(k) {
    var g = D.grids[k], p = g.features.length;
    var cols = Math.min(4, p), rows = Math.ceil(p / cols);
    var lay = { height: Math.max(320, 230 * rows), showlegend: false, annotations: [],
                margin: { l: 48, r: 12, t: 44, b: 28 } };
    var traces = [];
    g.features.forEach(function (f, j) {
      var c = j % cols, r = Math.floor(j / cols), sfx = j === 0 ? "" : String(j + 1);
      var gx = 0.045, gy = 0.09 / Math.max(1, rows - 1 || 1);
      lay["xaxis" + sfx] = featureAxis(j, { domain: [c / cols + (c ? gx / 2 : 0), (c + 1) / cols - gx / 2],
                                            anchor: "y" + sfx, range: range(j), tickfont: { size: 10 } },
                                       !!f.missing);
      lay["yaxis" + sfx] = { domain: [1 - (r + 1) / rows + (r < rows - 1 ? gy : 0) * 0.5 + 0.02,
                                      1 - r / rows - 0.04], anchor: "x" + sfx, tickfont: { size: 10 } };
      lay.annotations.push({ text: plain(name(j)), showarrow: false, xref: "x" + sfx + " domain",
                             yref: "y" + sfx + " domain", x: 0.5, y: 1.12, font: { size: 12 } });
      var xy = stepXY(f, j);
      traces.push({ x: xy.x, y: xy.y, xaxis: "x" + sfx, yaxis: "y" + sfx, mode: "lines",
                    line: { shape: "hv", width: 2, color: COLORS[j % COLORS.length] }, name: plain(name(j)),
                    // The name goes in as data, not as part of the template it would be read as.
                    meta: plain(name(j)), customdata: stepText(j, xy.x).map(plain),
                    hovertemplate: "%{meta} %{customdata}<br>" + QLABEL[currentQuantity()] +
                                   " = %{y:.5g}<extra></extra>" });
      if (f.missing) {
        // The missing cell has no place on the axis: a marker at its right end.
        var m = quantity({ backbone: [f.missing.backbone], tilt: [f.missing.tilt] }, currentQuantity())[0];
        traces.push({ x: [levelsOf(j) ? levelsOf(j).length : range(j)[1]], y: [m], xaxis: "x" + sfx,
                      yaxis: "y" + sfx, mode: "markers",
                      marker: { symbol: "diamond", size: 9, color: COLORS[j % COLORS.length] },
                      name: "missing", meta: [f.missing.count],
                      hovertemplate: "missing (NaN), %{meta[0]} training rows<br>" + QLABEL[currentQuantity()] +
                                     " = %{y:.5g}<extra></extra>" });
      }
    });
    return { traces: traces, layout: lay };
  }
  function showGrid(k) {
    var g = D.grids[k];
    document.getElementById("epoch-label").textContent = "epoch " + g.epoch +
      (OMIT.grids ? " (" + (k + 1) + " of " + D.grids.length + " grids shown)" : "") + " · λ+ " + fmt(g.lambda_plus) +
      " · λ− " + fmt(g.lambda_minus) + " · " + g.features.map(function (f) { return f.splits.length; })
        .reduce(function (a, b) { return a + b; }, 0) + " splits";
    var fig = gridFigure(k);
    return plot("grid-chart", fig.traces, fig.layout);
  }
  function gridSection() {
    var slider = document.getElementById("epoch-slider");
    slider.max = String(Math.max(0, D.grids.length - 1));
    if (!D.grids.length) {
      document.getElementById("epoch-label").textContent = "no combined grid recorded";
      plot("grid-chart", [], { annotations: [{ text: "no combined grid in this run", showarrow: false }] });
      return;
    }
    slider.addEventListener("input", function () { showGrid(Number(slider.value)); });
    document.getElementById("grid-quantity").addEventListener("change",
      function () { showGrid(Number(slider.value)); });
    showGrid(0);
  }

  // ---- course of a tree's fit ----
  var tree = null, playing = null;
  var SYMBOL = { split: "circle", resplit: "diamond", merge: "x" };
  function treeKey(e, t) { return e + ":" + t; }
  var TREES = {};
  D.trees.forEach(function (t) { TREES[treeKey(t.epoch, t.tree_id)] = t; });

  function fillSelect(sel, values, label) {
    sel.innerHTML = "";
    values.forEach(function (v) { var o = el("option", label(v)); o.value = String(v); sel.appendChild(o); });
  }
  function treeTable(t) {
    var table = document.getElementById("tree-table");
    table.innerHTML = "";
    var head = el("tr");
    ["#", "iter", "action", "feature", "value", "MSE gain", "MSE after", "cells"].forEach(function (h) {
      head.appendChild(el("th", h));
    });
    table.appendChild(head);
    var ev = t.events;
    ev.iter_no.forEach(function (it, i) {
      var tr = el("tr");
      [ev.step[i], it, ev.action[i], name(ev.col[i]), splitText(ev.col[i], ev.split_value[i]), fmt(ev.gain[i]),
       fmt(ev.err_after[i]),
       ev.n_cells_after[i]].forEach(function (v) { tr.appendChild(el("td", String(v))); });
      tr.addEventListener("click", function () { setStep(i + 1); });
      table.appendChild(tr);
    });
  }
  function selectTree() {
    var e = document.getElementById("tree-epoch").value, tid = document.getElementById("tree-id").value;
    tree = TREES[treeKey(e, tid)] || null;
    var slider = document.getElementById("step-slider");
    var n = tree ? tree.events.iter_no.length : 0;
    slider.max = String(n);
    if (!tree) {
      document.getElementById("step-label").textContent = D.trees.length ? "this tree recorded no action" :
        "the run recorded no tree fit";
      ["tree-error", "tree-splits", "tree-component"].forEach(function (id) {
        plot(id, [], { annotations: [{ text: "no action recorded", showarrow: false }] });
      });
      return;
    }
    treeTable(tree);
    setStep(n);
  }
  function treeSection() {
    var epochs = [], trees = {};
    D.trees.forEach(function (t) {
      if (epochs.indexOf(t.epoch) < 0) { epochs.push(t.epoch); }
      (trees[t.epoch] = trees[t.epoch] || []).push(t.tree_id);
    });
    var selE = document.getElementById("tree-epoch"), selT = document.getElementById("tree-id");
    fillSelect(selE, epochs, function (v) { return "epoch " + v; });
    function fillTrees() {
      fillSelect(selT, trees[selE.value] || [], function (v) { return "tree " + v; });
    }
    fillTrees();
    selE.addEventListener("change", function () { fillTrees(); selectTree(); });
    selT.addEventListener("change", selectTree);
    var slider = document.getElementById("step-slider");
    slider.addEventListener("input", function () { setStep(Number(slider.value)); });
    document.getElementById("step-prev").addEventListener("click", function () { setStep(currentStep() - 1); });
    document.getElementById("step-next").addEventListener("click", function () { setStep(currentStep() + 1); });
    document.getElementById("step-play").addEventListener("click", function () {
      var btn = this;
      if (playing) { clearInterval(playing); playing = null; btn.textContent = "play"; return; }
      if (currentStep() >= Number(slider.max)) { setStep(0); }
      btn.textContent = "pause";
      playing = setInterval(function () {
        if (currentStep() >= Number(slider.max)) { clearInterval(playing); playing = null; btn.textContent = "play"; return; }
        setStep(currentStep() + 1);
      }, 600);
    });
    selectTree();
  }
  function currentStep() { return Number(document.getElementById("step-slider").value); }

  function setStep(k) {
    if (!tree) { return; }
    var ev = tree.events, n = ev.iter_no.length, total = tree.n_actions;
    k = Math.max(0, Math.min(n, k));
    document.getElementById("step-slider").value = String(k);
    var cur = k - 1;
    // Slider positions are the shown actions; labels give each action's own number in the tree.
    var sampled = n < total ? " (" + n + " of its " + total + " actions shown)" : "";
    document.getElementById("step-label").textContent = (k === 0 ? "step 0 of " + total + ": before the first action" :
      "step " + ev.step[cur] + " of " + total + ": " + ev.action[cur] + " of " + name(ev.col[cur]) + " at " +
      splitText(ev.col[cur], ev.split_value[cur]) + " (MSE gain " + fmt(ev.gain[cur]) + ", MSE after " + fmt(ev.err_after[cur]) + ")") +
      sampled;

    // Error against action: the whole course, with the current step marked.
    var xs = [0], ys = [ev.err_before[0]];
    ev.err_after.forEach(function (v, i) { xs.push(ev.step[i]); ys.push(v); });
    plot("tree-error", [
      { x: xs, y: ys, mode: "lines+markers", name: "tree MSE", marker: { size: 5 },
        hovertemplate: "after action %{x}<br>MSE %{y:.6g}<extra></extra>" },
      { x: [xs[k]], y: [ys[k]], mode: "markers", name: "current", marker: { size: 13, color: "#d62728" },
        hoverinfo: "skip" }
    ], { title: { text: "error against action" }, xaxis: { title: { text: "action" }, range: [-0.5, total + 0.5] },
         yaxis: { title: { text: "MSE on the tree's target" } }, showlegend: false });

    // The splits made so far, in order; the current one highlighted.
    var done = { x: [], y: [], text: [], symbol: [], value: [] };
    for (var i = 0; i < k - 1; i++) {
      done.x.push(ev.split_value[i]); done.y.push(ev.col[i]); done.text.push(String(ev.step[i]));
      done.value.push(plain(splitText(ev.col[i], ev.split_value[i])));
      done.symbol.push(SYMBOL[ev.action[i]] || "circle");
    }
    var vals = ev.split_value.filter(function (v) { return v !== null; });
    var lo = Math.min.apply(null, vals.length ? vals : [0]), hi = Math.max.apply(null, vals.length ? vals : [1]);
    var pad = hi > lo ? 0.05 * (hi - lo) : 1;
    // Ticks for the features this tree acted on (a run may have very many features).
    var feats = ev.col.filter(function (c, i) { return ev.col.indexOf(c) === i; })
      .sort(function (a, b) { return a - b; });
    plot("tree-splits", [
      { x: done.x, y: done.y, text: done.text, mode: "markers+text", textposition: "top center",
        textfont: { size: 9, color: "#888" }, marker: { size: 9, color: "#1f77b4", symbol: done.symbol },
        name: "earlier", customdata: done.value, hovertemplate: "action %{text}<br>value %{customdata}<extra></extra>" },
      { x: k > 0 ? [ev.split_value[cur]] : [], y: k > 0 ? [ev.col[cur]] : [], mode: "markers",
        marker: { size: 15, color: "#d62728", symbol: k > 0 ? SYMBOL[ev.action[cur]] : "circle" },
        name: "current", customdata: k > 0 ? [plain(splitText(ev.col[cur], ev.split_value[cur]))] : [],
        hovertemplate: "current action<br>value %{customdata}<extra></extra>" }
    ], { title: { text: "splits in the order they were made" },
         xaxis: { title: { text: "split value" }, range: [lo - pad, hi + pad] },
         yaxis: { tickvals: feats, ticktext: feats.map(function (j) { return plain(name(j)); }),
                  range: [Math.min.apply(null, feats) - 0.6, Math.max.apply(null, feats) + 0.6] },
         showlegend: false });

    // The component the current action changed: before and after.
    var comp = [], title = "component of the current action's feature", missingCell = false;
    if (k > 0) {
      var col = ev.col[cur], it = ev.iter_no[cur];
      var before = tree.states[tree.refs[(it - 1) + ":" + col]], after = tree.states[tree.refs[it + ":" + col]];
      title = plain(name(col)) + ": mean factor b·cosh(d) before and after action " + ev.step[cur];
      [[before, "before", "dot", "#999"], [after, "after", "solid", "#d62728"]].forEach(function (s) {
        if (!s[0]) { return; }
        var v = quantity(s[0], "values"), x = stepX(col, s[0].splits);
        comp.push({ x: x, y: v.concat([v[v.length - 1]]), mode: "lines",
                    line: { shape: "hv", dash: s[2], color: s[3], width: 2 }, name: s[1],
                    customdata: stepText(col, x).map(plain),
                    hovertemplate: s[1] + ": %{y:.5g} %{customdata}<extra></extra>" });
        if (s[0].missing && s[0].missing.backbone !== null) {
          // The missing cell has no place on the axis: a marker past its right end.
          var m = quantity({ backbone: [s[0].missing.backbone], tilt: [s[0].missing.tilt] }, "values")[0];
          missingCell = true;
          comp.push({ x: [levelsOf(col) ? levelsOf(col).length : range(col)[1]], y: [m], mode: "markers",
                      marker: { symbol: "diamond", size: 10, color: s[3] }, name: s[1] + ", missing",
                      meta: [s[0].missing.count],
                      hovertemplate: s[1] + ": missing (NaN), %{meta[0]} rows: %{y:.5g}<extra></extra>" });
        }
      });
    }
    plot("tree-component", comp, { title: { text: title },
      xaxis: k > 0 ? featureAxis(ev.col[cur], { title: { text: "feature value" } }, missingCell) :
        { title: { text: "feature value" } },
      yaxis: { title: { text: "b·cosh(d)" } } });

    // The table: done, current, to do.
    var rowsEl = document.getElementById("tree-table").rows;
    for (var r = 1; r < rowsEl.length; r++) {
      rowsEl[r].className = r === k ? "current" : (r < k ? "done" : "todo");
    }
    var box = document.getElementById("tree-table-box");
    if (k > 0 && rowsEl[k]) { box.scrollTop = Math.max(0, rowsEl[k].offsetTop - box.clientHeight / 2); }
  }

  function fail(err) {
    var box = document.getElementById("errors");
    box.hidden = false;
    box.textContent = "The report could not be drawn: " + err;
    window.__orvErrors.push(String(err));
    throw err;
  }

  try {
    header();
    missingNote();
    errorCurves();
    importanceChart();
    dependenceChart();
    contributionChart();
    training();
    weights();
    gridSection();
    treeSection();
  } catch (err) {
    fail(err);
  }
  var drawn = pending;
  pending = null;
  Promise.all(drawn).then(function () {
    document.body.dataset.readyMs = String(Math.round(performance.now()));
    document.body.dataset.ready = "1";
  }, fail);
})();
