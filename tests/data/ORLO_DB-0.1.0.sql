-- ORLO_DB as released in 0.1.0, kept to test upgrades from it.
-- The unit's local database. Safe to load again: nothing that exists is changed.
-- Lookup columns are primary keys, so every upsert and update finds its row by index.
-- Configuration entries are appended by design: they get a surrogate key and no unique key.

CREATE DATABASE IF NOT EXISTS ORLO_DB CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS ORLO_DB.TrainInfo (
  carId      INT          NOT NULL,
  carCode    VARCHAR(255) NOT NULL DEFAULT '',
  carName    VARCHAR(255) NOT NULL DEFAULT '',
  enableFlag INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (carId)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.CarData (
  CarId        INT          NOT NULL,
  NoLoad       INT          NOT NULL DEFAULT 0,
  DynamicLoad  INT          NOT NULL DEFAULT 0,
  Grade        INT          NOT NULL DEFAULT 0,
  Num          INT          NOT NULL DEFAULT 0,
  label        VARCHAR(255) NOT NULL DEFAULT '',
  PId          VARCHAR(255) NOT NULL DEFAULT '',
  enableFlag   INT          NOT NULL DEFAULT 0,
  addTime      VARCHAR(64)  NOT NULL DEFAULT '',
  updateTime   VARCHAR(64)  NOT NULL DEFAULT '',
  carriageCode VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (CarId)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.DataSources (
  dv_Id            INT           NOT NULL,
  CarId            INT           NOT NULL DEFAULT 0,
  Uri              VARCHAR(2048) NOT NULL DEFAULT '',
  PId              VARCHAR(255)  NOT NULL DEFAULT '',
  label            VARCHAR(255)  NOT NULL DEFAULT '',
  IP               VARCHAR(255)  NOT NULL DEFAULT '',
  addTime          VARCHAR(64)   NOT NULL DEFAULT '',
  updateTime       VARCHAR(64)   NOT NULL DEFAULT '',
  Del              INT           NOT NULL DEFAULT 0,
  Num              INT           NOT NULL DEFAULT 0,
  Play             INT           NOT NULL DEFAULT 0,
  RecognitionRange TEXT          NOT NULL DEFAULT '',
  PRIMARY KEY (dv_Id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.SystemConfig (
  id         INT           NOT NULL AUTO_INCREMENT,
  addTime    VARCHAR(64)   NOT NULL DEFAULT '',
  updateTime VARCHAR(64)   NOT NULL DEFAULT '',
  createBy   INT           NOT NULL DEFAULT 0,
  updateBy   INT           NOT NULL DEFAULT 0,
  attr1      VARCHAR(1024) NOT NULL DEFAULT '',
  attr2      VARCHAR(1024) NOT NULL DEFAULT '',
  attr3      VARCHAR(1024) NOT NULL DEFAULT '',
  appId      INT           NOT NULL DEFAULT 0,
  configId   INT           NOT NULL DEFAULT 0,
  conKey     VARCHAR(255)  NOT NULL DEFAULT '',
  conValue   TEXT          NOT NULL DEFAULT '',
  active     VARCHAR(64)   NOT NULL DEFAULT '',
  remark     VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.PeakValleyConfig (
  id         INT           NOT NULL AUTO_INCREMENT,
  addTime    VARCHAR(64)   NOT NULL DEFAULT '',
  updateTime VARCHAR(64)   NOT NULL DEFAULT '',
  createBy   INT           NOT NULL DEFAULT 0,
  updateBy   INT           NOT NULL DEFAULT 0,
  attr1      VARCHAR(1024) NOT NULL DEFAULT '',
  attr2      VARCHAR(1024) NOT NULL DEFAULT '',
  attr3      VARCHAR(1024) NOT NULL DEFAULT '',
  appId      INT           NOT NULL DEFAULT 0,
  pvcId      INT           NOT NULL DEFAULT 0,
  startTime  VARCHAR(64)   NOT NULL DEFAULT '',
  endTime    VARCHAR(64)   NOT NULL DEFAULT '',
  timeType   INT           NOT NULL DEFAULT 0,
  remark     VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;
