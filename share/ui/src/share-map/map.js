// Draws what the program gives it and reports where the user moves the map. Everything that comes
// from the program is numbers; texts are set with textContent only.
'use strict';
(function () {
  var bridge = null;
  var map = null;
  var markers = new Map(); // page key -> {marker, row}

  function isWhole(n) { return typeof n === 'number' && Number.isInteger(n) && n >= 0; }
  function isNumber(n) { return typeof n === 'number' && isFinite(n); }

  function clusterElement(count, thumbnailKey) {
    var root = document.createElement('div');
    root.className = 'cluster';
    var image = document.createElement('img');
    image.className = 'thumb';
    image.alt = '';
    image.draggable = false;
    image.src = 'quillfern-thumbnail:' + String(thumbnailKey);
    root.appendChild(image);
    if (count >= 2) {
      var badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = String(count);
      root.appendChild(badge);
    }
    return root;
  }

  function sameRow(a, b) {
    for (var i = 0; i < 5; ++i)
      if (a[i] !== b[i]) return false;
    return true;
  }

  // rows: [key, latitude, longitude, count, thumbnail key] each.
  function setClusters(rows) {
    if (!Array.isArray(rows)) return;
    var seen = new Set();
    rows.forEach(function (row) {
      if (!Array.isArray(row) || row.length !== 5 || !isWhole(row[0]) || !isNumber(row[1]) || !isNumber(row[2])
          || !isWhole(row[3]) || !isWhole(row[4]))
        return;
      var key = row[0];
      seen.add(key);
      var existing = markers.get(key);
      if (existing && sameRow(existing.row, row)) return;
      if (existing) existing.marker.remove();
      var icon = L.divIcon({ html: clusterElement(row[3], row[4]), className: 'cluster-icon',
                             iconSize: [64, 64], iconAnchor: [32, 32] });
      var marker = L.marker([row[1], row[2]], { icon: icon, keyboard: true, riseOnHover: true });
      marker.on('click', function () { bridge.clicked(key); });
      marker.addTo(map);
      markers.set(key, { marker: marker, row: row.slice() });
    });
    markers.forEach(function (entry, key) {
      if (!seen.has(key)) {
        entry.marker.remove();
        markers.delete(key);
      }
    });
    bridge.drew(markers.size);
  }

  function showRegion(latitude, longitude, latitudeDelta, longitudeDelta) {
    if (![latitude, longitude, latitudeDelta, longitudeDelta].every(isNumber)) return;
    map.fitBounds([[latitude - latitudeDelta / 2, longitude - longitudeDelta / 2],
                   [latitude + latitudeDelta / 2, longitude + longitudeDelta / 2]], { animate: false });
  }

  // The box on screen as the map has it; the program makes its region from it.
  function report() {
    var bounds = map.getBounds();
    bridge.moved(bounds.getNorth(), bounds.getSouth(), bounds.getEast(), bounds.getWest());
  }

  function start(channel) {
    bridge = channel.objects.map;
    // One world, no copies of it: the view stops at the world's east and west edges (±180°), so
    // everything on screen lies within what the program asks about. North and south the view may
    // go on past the edge, where nothing is: only the sideways part of Leaflet's bounds is kept.
    var OneWorldMap = L.Map.extend({
      _getBoundsOffset: function (pxBounds, maxBounds, zoom) {
        return L.point(L.Map.prototype._getBoundsOffset.call(this, pxBounds, maxBounds, zoom).x, 0);
      },
      // Every pan (the arrow keys' too) ends at the edge instead of going past it and back.
      panBy: function (offset, options) {
        offset = L.point(offset);
        if (this._loaded && this.options.maxBounds) offset = this._limitOffset(offset, this.options.maxBounds);
        return L.Map.prototype.panBy.call(this, offset, options);
      }
    });
    map = new OneWorldMap('map', { attributionControl: false, minZoom: 1, maxZoom: 19,
                                   maxBounds: [[-90, -180], [90, 180]] });
    // A drag stops at the edges too (a world narrower than the view stays in its middle): each
    // step's position is put back inside before the map moves there.
    var draggable = map.dragging._draggable;
    draggable.on('predrag', function () {
      var topLeft = map.getPixelOrigin().subtract(draggable._newPos);
      var shown = L.bounds(topLeft, topLeft.add(map.getSize()));
      draggable._newPos.x -= map._getBoundsOffset(shown, map.options.maxBounds, map.getZoom()).x;
    });
    // Tiles of the one world only: none are asked for past its edges.
    L.tileLayer(bridge.tileURLTemplate, { maxZoom: 19, noWrap: true, bounds: [[-90, -180], [90, 180]] }).addTo(map);
    var attribution = document.getElementById('attribution');
    attribution.textContent = bridge.attribution;
    attribution.addEventListener('click', function () { bridge.openAttribution(); });
    bridge.clustersChanged.connect(setClusters);
    bridge.regionRequested.connect(showRegion);
    map.on('moveend', report);
    bridge.ready();
  }

  window.addEventListener('load', function () { new QWebChannel(qt.webChannelTransport, start); });
})();
