// The counting script of the sample site: reports one event by an image beacon at once and by
// navigator.sendBeacon once the page has loaded.
function countEvent(name) {
  var query = "event=" + encodeURIComponent(name) + "&visibility=" + document.visibilityState;
  new Image().src = "count.gif?via=image&" + query;
  window.addEventListener("load", function () {
    if (navigator.sendBeacon) navigator.sendBeacon("count.gif?via=beacon&" + query, "");
  });
}
