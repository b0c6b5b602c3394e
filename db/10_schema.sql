-- Tables of one installation (office mode uses zeltra_office, customer mode zeltra_market).
-- Every statement may run again on a database that already holds the schema.
-- The per-group message tables (zelt_msg_group_<gid> and zelt_msg_group_<gid>_status) are not
-- here: the group-message store creates them per group.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS zelt_config (
  ini_key      VARCHAR(64)  NOT NULL,
  value_long   BIGINT       NULL DEFAULT NULL,
  value_bool   TINYINT(1)   NULL DEFAULT NULL,
  value_string TEXT         NULL DEFAULT NULL,
  PRIMARY KEY (ini_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Account and name compare exactly (case and accents count), as log-in and friend search expect.
CREATE TABLE IF NOT EXISTS zelt_user (
  uid      INT UNSIGNED NOT NULL AUTO_INCREMENT,
  account  VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  name     VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL DEFAULT NULL,
  shows    VARCHAR(512) NULL DEFAULT NULL,
  password CHAR(32)     NOT NULL DEFAULT '',
  salt     CHAR(6)      NOT NULL DEFAULT '',
  aver     INT UNSIGNED NOT NULL DEFAULT 0,
  sex      INT UNSIGNED NULL DEFAULT NULL,
  job      VARCHAR(128) NULL DEFAULT NULL,
  birth    VARCHAR(32)  NULL DEFAULT NULL,
  mobile   VARCHAR(64)  NULL DEFAULT NULL,
  extnum   VARCHAR(64)  NULL DEFAULT NULL,
  area     VARCHAR(128) NULL DEFAULT NULL,
  email    VARCHAR(255) NULL DEFAULT NULL,
  webs     VARCHAR(255) NULL DEFAULT NULL,
  pcinfo   TEXT         NULL DEFAULT NULL,
  PRIMARY KEY (uid),
  UNIQUE KEY uk_account (account),
  KEY idx_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_mem_state (
  uid   INT UNSIGNED NOT NULL,
  state INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_mute (
  id        INT UNSIGNED NOT NULL AUTO_INCREMENT,
  uid       INT UNSIGNED NOT NULL,
  flag_type INT          NOT NULL,
  flag_id   INT UNSIGNED NOT NULL,
  mute_rule INT          NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_rule (uid, flag_type, flag_id, mute_rule),
  KEY idx_target (flag_type, flag_id, mute_rule)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_remark (
  uid       INT UNSIGNED NOT NULL,
  flag_type INT UNSIGNED NOT NULL,
  flag_id   INT UNSIGNED NOT NULL,
  remark    VARCHAR(512) NULL DEFAULT NULL,
  PRIMARY KEY (uid, flag_type, flag_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_version (
  uid INT UNSIGNED NOT NULL,
  ver INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_limit (
  uid             INT UNSIGNED NOT NULL,
  login_login     INT NOT NULL DEFAULT 0,
  login_fromnat   INT NOT NULL DEFAULT 0,
  login_fromapp   INT NOT NULL DEFAULT 0,
  login_hide      INT NOT NULL DEFAULT 0,
  login_multiple  INT NOT NULL DEFAULT 0,
  edit_name       INT NOT NULL DEFAULT 0,
  edit_show       INT NOT NULL DEFAULT 0,
  edit_info       INT NOT NULL DEFAULT 0,
  edit_pswd       INT NOT NULL DEFAULT 0,
  edit_avatar     INT NOT NULL DEFAULT 0,
  send_msg        INT NOT NULL DEFAULT 0,
  send_file       INT NOT NULL DEFAULT 0,
  send_photo      INT NOT NULL DEFAULT 0,
  send_flash      INT NOT NULL DEFAULT 0,
  send_call       INT NOT NULL DEFAULT 0,
  send_p2p        INT NOT NULL DEFAULT 0,
  group_new       INT NOT NULL DEFAULT 0,
  group_msg       INT NOT NULL DEFAULT 0,
  group_file      INT NOT NULL DEFAULT 0,
  pub_bd_dept     INT NOT NULL DEFAULT 0,
  pub_bd_all      INT NOT NULL DEFAULT 0,
  view_hide_login INT NOT NULL DEFAULT 0,
  view_net_addr   INT NOT NULL DEFAULT 0,
  view_purview    INT NOT NULL DEFAULT 0,
  linux_pc_only   INT NOT NULL DEFAULT 0,
  PRIMARY KEY (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_deptuser (
  id      INT UNSIGNED NOT NULL AUTO_INCREMENT,
  uid     INT UNSIGNED NOT NULL,
  did     INT UNSIGNED NOT NULL,
  `order` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_member (did, uid),
  KEY idx_uid (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_device (
  uid      INT UNSIGNED NOT NULL,
  devtoken VARCHAR(512) NOT NULL DEFAULT '',
  devtype  INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- type: 3 a sent-box entry, 2 a received-box entry; user: the other party.
CREATE TABLE IF NOT EXISTS zelt_cloud_user_file (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uid         INT UNSIGNED    NOT NULL,
  name        VARCHAR(512)    NOT NULL DEFAULT '',
  hash        VARCHAR(255)    NOT NULL DEFAULT '',
  type        INT             NOT NULL DEFAULT 0,
  user        INT UNSIGNED    NOT NULL DEFAULT 0,
  size        BIGINT UNSIGNED NOT NULL DEFAULT 0,
  create_time TIMESTAMP       NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_owner (uid, type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_group (
  gid         INT UNSIGNED NOT NULL AUTO_INCREMENT,
  name        VARCHAR(128) NULL DEFAULT NULL,
  shows       VARCHAR(512) NULL DEFAULT NULL,
  ban_speak   INT          NULL DEFAULT 0,
  hide_member INT          NULL DEFAULT 0,
  ban_friend  INT          NULL DEFAULT 0,
  PRIMARY KEY (gid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- rid orders members by joining; firstmid and syncmid are mids of the group's message table.
CREATE TABLE IF NOT EXISTS zelt_groupuser (
  rid      BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  gid      INT UNSIGNED    NOT NULL,
  uid      INT UNSIGNED    NOT NULL,
  type     INT UNSIGNED    NOT NULL DEFAULT 0,
  nickname VARCHAR(128)    NULL DEFAULT NULL,
  firstmid BIGINT UNSIGNED NOT NULL DEFAULT 0,
  syncmid  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (rid),
  UNIQUE KEY uk_member (gid, uid),
  KEY idx_uid (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per direction: (ouid, uid) lists uid among the friends of ouid.
CREATE TABLE IF NOT EXISTS zelt_friend (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  ouid        INT UNSIGNED    NOT NULL,
  uid         INT UNSIGNED    NOT NULL,
  create_time TIMESTAMP       NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uk_edge (ouid, uid),
  KEY idx_uid (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Pending friend requests.
CREATE TABLE IF NOT EXISTS zelt_event (
  iid      INT UNSIGNED NOT NULL AUTO_INCREMENT,
  ruid     INT UNSIGNED NOT NULL,
  auid     INT UNSIGNED NOT NULL,
  raccount VARCHAR(64)  NOT NULL DEFAULT '',
  rname    VARCHAR(128) NOT NULL DEFAULT '',
  rmessage TEXT         NULL DEFAULT NULL,
  evtm     TIMESTAMP    NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (iid),
  KEY idx_addressee (auid),
  KEY idx_pair (ruid, auid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_msg_data_user (
  mid       BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  send_uid  INT UNSIGNED    NOT NULL,
  recv_uid  INT UNSIGNED    NOT NULL,
  send_post INT UNSIGNED    NOT NULL DEFAULT 0,
  recv_post INT UNSIGNED    NOT NULL DEFAULT 0,
  content   MEDIUMTEXT      NOT NULL,
  send_time TIMESTAMP       NOT NULL DEFAULT CURRENT_TIMESTAMP,
  ref_mid   BIGINT UNSIGNED NULL DEFAULT NULL,
  PRIMARY KEY (mid),
  KEY idx_send_post (send_uid, send_post),
  KEY idx_recv_post (recv_uid, recv_post)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The highest post number each user was given. The messages that carried it may be gone (a cleared
-- conversation), and the user's next number must still come after it.
CREATE TABLE IF NOT EXISTS zelt_msg_post_mark (
  uid      INT UNSIGNED NOT NULL,
  max_post INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Nothing but the default stamps sent_time: a new row is a message just stored.
CREATE TABLE IF NOT EXISTS zelt_msg_status_user (
  mid            BIGINT UNSIGNED NOT NULL,
  send_uid       INT UNSIGNED    NOT NULL,
  recv_uid       INT UNSIGNED    NOT NULL,
  status         INT UNSIGNED    NOT NULL DEFAULT 0,
  sent_time      DATETIME        NULL DEFAULT CURRENT_TIMESTAMP,
  delivered_time DATETIME        NULL DEFAULT NULL,
  read_time      DATETIME        NULL DEFAULT NULL,
  edited_time    DATETIME        NULL DEFAULT NULL,
  revoked_time   DATETIME        NULL DEFAULT NULL,
  deleted_time   DATETIME        NULL DEFAULT NULL,
  PRIMARY KEY (mid),
  KEY idx_pair (send_uid, recv_uid),
  KEY idx_recv (recv_uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS zelt_msg_offline_user (
  id       BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  mid      BIGINT UNSIGNED NOT NULL,
  send_uid INT UNSIGNED    NOT NULL,
  recv_uid INT UNSIGNED    NOT NULL,
  PRIMARY KEY (id),
  KEY idx_recv (recv_uid, send_uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- post_mid: a post number for a direct conversation, a group mid for a group.
CREATE TABLE IF NOT EXISTS zelt_msg_action_history (
  hid       BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  flag_type INT             NOT NULL,
  flag_id   INT UNSIGNED    NOT NULL,
  recv_uid  INT UNSIGNED    NOT NULL DEFAULT 0,
  post_mid  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  status    INT UNSIGNED    NOT NULL DEFAULT 0,
  content   MEDIUMTEXT      CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL DEFAULT NULL,
  PRIMARY KEY (hid),
  KEY idx_owner (flag_type, flag_id, recv_uid, hid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
