# The layers of the core, bottom up: one line per layer, "Name: folder folder ...".
# A component may use (DEPS, #include) only components of its own layer or below; docs/architecture.md
# explains each layer. zelto_component() refuses a dependency on a higher layer at configure time,
# and the CTest test `layering` (cmake/checks/layering.cmake) refuses an #include of one.
#
# The network side is a stack of its own rows: the framework every transport speaks, then each
# transport, the multiplexer that carries virtual connections over a transport's links, the service
# channels on a virtual connection, and the mesh that chooses which connections to hold. Transports
# added later take their rows between transport_tcp and the multiplexer.
#
# The pure data layers (text, facades, encodings, values) sit below the runtime: they never wait,
# spawn or read the clock, so the SQLite worker and the host-facing encoders use them without Asio
# (but for the span export's own batch thread, which sends through otlp_wire's blocking clients).
set(ZELTO_LAYERS
  "Coroutine frames: frame_cache"
  "Text: text_utils test_support"
  "Facades: otlp_wire logging metrics"
  "Encodings: cbor ucbor archive arkv_interned_str lazde bev64 tlv blake3 xxh3 snappy_frame hashio mnemonic"
  "Values: types limited_text validator jsonstr_validator base ordkey sdk_version heckel"
  "Runtime: runtime"
  "Clock and tasks: time utils deferred_spawn service_registry shutdown periodic_log profiler"
  "Parameters: configuration"
  "Log files: rotating_file on_disk_logs"
  "Storage: store_backend backend_in_memory backend_sqlite3 quarvel_sqlite fs filelock blob_storage"
  "CRDTs: ql zql_shared crdt"
  "System info: system_info"
  "Queries: zql zql_parser ql_compat lume_peer_differ system_info_virtual_collection"
  "Metrics exporters: metrics_exporters"
  "Store: reriziduv backpress store_write_transaction_context store_transaction_handle store lume_peer_store"
  "Device info: lume_peer_info"
  "Identity: auth"
  "Transports: transports"
  "Overlay routing: ip_router babel_proto"
  "TCP: transport_tcp"
  "WebSocket: transport_websocket"
  "UDP: transport_udp"
  "Bluetooth LE: transport_ble ble_sim_radio"
  "QUIC links: link2"
  "LAN discovery: discovery_multicast discovery_mdns"
  "AWDL: transport_awdl"
  "Connections: multiplexer"
  "Channels: channels"
  "Mesh: mesh_topology"
  "Sync: sync_docs"
  "Presence: presence"
  "Peer: peer"
  "Core: core"
  "C interface: movel_ffi ffi")

# zelto_layer_of(<folder> <out-index> <out-name>): the layer's position (0 at the bottom) and name,
# or -1 when the folder has no row.
function(zelto_layer_of folder out_index out_name)
  zelto_rank_of(ZELTO_LAYERS ${folder} index name)
  set(${out_index} ${index} PARENT_SCOPE)
  set(${out_name} "${name}" PARENT_SCOPE)
endfunction()

# zelto_check_layer(<folder> <deps...>): fails the configure when <folder> has no layer or names a
# component (zelto_<folder>) of a higher layer, or one its forbidden-folder list names, among its
# dependencies.
function(zelto_check_layer folder)
  zelto_layer_of(${folder} own own_name)
  if(own EQUAL -1)
    message(FATAL_ERROR "src/${folder}/ has no layer: add it to the row of its layer in cmake/Layers.cmake "
                        "(and to the layer table of docs/architecture.md)")
  endif()
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "^zelto_(.+)$")
      continue()
    endif()
    set(dep_folder ${CMAKE_MATCH_1})
    zelto_layer_of(${dep_folder} theirs their_name)
    if(theirs EQUAL -1)
      continue()  # not a component (zelto_dep_*, zelto_pch_*)
    endif()
    if("${dep_folder}/" IN_LIST ZELTO_FORBIDDEN_INCLUDES_${folder})
      message(FATAL_ERROR "src/${folder}/ depends on ${dep}, a folder it may not use although its layer is "
                          "lower (ZELTO_FORBIDDEN_INCLUDES_${folder} in cmake/Layers.cmake): reach what it "
                          "needs through the component that owns it.")
    endif()
    if(theirs GREATER own)
      message(FATAL_ERROR "src/${folder}/ (layer \"${own_name}\") depends on ${dep} (layer \"${their_name}\"), "
                          "which is a higher layer. A component uses only its own layer or below: move the "
                          "code that needs ${dep_folder} up, or what ${folder} needs of it down "
                          "(cmake/Layers.cmake, docs/architecture.md).")
    endif()
  endforeach()
endfunction()

# The order of the sub-folders inside a component, bottom up, for the components that name one in
# ZELTO_SUBFOLDER_ORDERS: ZELTO_SUBFOLDERS_<component> holds one row per rank, "Name: sub sub ...".
# A file in a sub-folder includes only sub-folders of its own rank or below; the files directly in
# the component's folder (its front, e.g. src/zql/errors.h) stand outside the order. Each row holds
# one sub-folder unless two of them must include each other. The CTest test `layering`
# refuses an include of a higher rank and a sub-folder that no row names. A sub-folder that groups
# sub-folders of its own orders them the same way under its path (sync_docs/metadata).
set(ZELTO_SUBFOLDER_ORDERS zql zql/resolver zql/execution/relational sync_docs sync_docs/metadata auth transport_udp)
set(ZELTO_SUBFOLDERS_zql
  "Feature flags: flags"
  "Rows: value"
  "CRDT paths: crdt_map"
  "Expressions: expression"
  "Statements: resolver"
  "Serialised statements: dto"
  "Row exchanges: exchange"
  "Metrics: metrics"
  "Store access: access"
  "Plans: plan"
  "Requests: request"
  "Planner: planner"
  "Operators: execution"
  "Engine: engine"
  "System datasource: datasource")
# Resolved statements: the records the resolvers build come first, then the arguments a kept
# statement reads per run, the binding of a statement's names into compiled expressions, and the
# resolvers of each statement kind on top.
set(ZELTO_SUBFOLDERS_zql/resolver
  "Records: records"
  "Arguments: arguments"
  "Name binding: binding"
  "Statement resolvers: statements")

# The relational operators: the run loop of the streaming operators with the operators that pass
# each row as it comes, then the operators that hold a whole run before they send (ORDER BY,
# GROUP BY), those that combine each row with other rows (the nested-loop join, the literal
# values) and the statements' reports (EXPLAIN, ADVISE); the last three build on the run loop.
set(ZELTO_SUBFOLDERS_zql/execution/relational
  "Streaming operators: streaming"
  "Whole runs: collecting"
  "Joins: joins"
  "Reports: reports")

# The replication engine: the causes its errors carry and the wire vocabulary first, then the
# update records and the session metadata, the session error family made from their failures, and
# above them the objects of one session, from the sync controller up to the session driver.
set(ZELTO_SUBFOLDERS_sync_docs
  "Error causes: cause"
  "Discard filters: discard_filter"
  "Index generator: index_generator"
  "Protocol: protocol"
  "Subscriptions: subscription"
  "Query compiler: compiler"
  "Local subscriptions: local_subscriptions"
  "Update records: record"
  "Diagnostics: diagnostics"
  "Messages: message"
  "Protocol tracer: protocol_tracer"
  "Session metadata: metadata"
  "Session errors: error"
  "Session storage: storage"
  "Sync controller: sync_controller"
  "Documents peer: documents_peer"
  "Updates: update"
  "Wake-ups: wakeup"
  "Engine: engine"
  "Session machine: machine"
  "Session driver: session"
  "Tombstone reaper: tombstone_reaper")
# The session metadata: the records are read and written through the database plumbing; the
# earlier layouts convert into the records, and the migration chains the conversions.
set(ZELTO_SUBFOLDERS_sync_docs/metadata
  "Database: database"
  "Records: records"
  "Earlier layouts: compat"
  "Migration: migration")
# The identity component: keys and certificates first, the records the client caches, then the
# local authentication server and the client. The front (identity_config.h, identity_source.h),
# which the client and the server implement, holds or includes what it names of them from below.
set(ZELTO_SUBFOLDERS_auth
  "Texts: text"
  "Keys: keys"
  "Identity data: identity_data"
  "X.509 certificates: x509"
  "Permissions: permissions"
  "Permission certificates: permissions_certificate"
  "Link certificates: link"
  "Tokens: jwt"
  "Host interfaces: host"
  "Manual identity: manual_identity"
  "Revocations: revocation"
  "Cached records: records"
  "Authentication server: server"
  "Authentication client: client"
  "Test stand-ins: testing")

# The UDP transport: the socket first, the service-level state its parts count into, the worker of
# one network interface with its events and registries, and the candidates handed to those workers
# (the notifier, the host's interfaces and the peers named by URL). The front (transport.h, the
# interface monitor and the tests' bed) starts and ties them together.
set(ZELTO_SUBFOLDERS_transport_udp
  "Socket: socket"
  "Service-level state: sli"
  "Interface workers: interface"
  "Candidates: candidates")

# Folders a component may not include although their layer is below its own, for the components
# that name such a list in ZELTO_FORBIDDEN_INCLUDE_FOLDERS: ZELTO_FORBIDDEN_INCLUDES_<component> holds
# include-path prefixes. The C interface only marshals between C and the core: it reaches the store,
# the query engine's orchestration, the older query language and the backends through the core alone,
# and includes only the data it marshals (values, ids, result rows, error kinds such as the backend
# interface's error).
set(ZELTO_FORBIDDEN_INCLUDE_FOLDERS ffi)
set(ZELTO_FORBIDDEN_INCLUDES_ffi
  lume_peer_store/ zql/engine/ zql/resolver/ zql/planner/ zql/execution/ zql/datasource/ ql/ ql_compat/
  backend_sqlite3/ backend_in_memory/ quarvel_sqlite/)

# zelto_rank_of(<rows-variable> <folder> <out-index> <out-name>): the row's position (0 at the
# bottom) and name in the list of rows held by <rows-variable>, or -1 when no row names the folder.
function(zelto_rank_of rows folder out_index out_name)
  set(index 0)
  foreach(row IN LISTS ${rows})
    string(FIND "${row}" ":" colon)
    string(SUBSTRING "${row}" 0 ${colon} name)
    math(EXPR start "${colon} + 1")
    string(SUBSTRING "${row}" ${start} -1 folders)
    string(STRIP "${folders}" folders)
    string(REPLACE " " ";" folders "${folders}")
    if(folder IN_LIST folders)
      set(${out_index} ${index} PARENT_SCOPE)
      set(${out_name} "${name}" PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_index} -1 PARENT_SCOPE)
  set(${out_name} "" PARENT_SCOPE)
endfunction()
